#pragma once
// Text from outside (a device, a file) made safe to write to a terminal or a log: every control
// character that a terminal could act on, and every character that reorders or breaks the text
// around it when shown, is shown as an escape instead.

#include <QString>

namespace tw {

// C0 controls (but line feed and tab) and DEL as \xHH, C1 controls as \u{HH}; the bidirectional
// embedding, override and isolate controls (U+202A to U+202E, U+2066 to U+2069) and the line and
// paragraph separators (U+2028, U+2029) as \u{HHHH}. A carriage return directly before a line feed
// is a line end and becomes a plain line feed. Everything else, NUL included, is kept or escaped,
// never cut: the text keeps its length in meaning. What comes out is printed the same way again.
QString printable(const QString& text);

}  // namespace tw
