#pragma once
// Text from outside (a device, a file) made safe to write to a terminal: every control
// character that a terminal could act on is shown as an escape instead.

#include <QString>

namespace tw {

// C0 controls (but line feed and tab) and DEL as \xHH, C1 controls as \u{HH}; a carriage return
// directly before a line feed is a line end and becomes a plain line feed. Everything else,
// NUL included, is kept or escaped, never cut: the text keeps its length in meaning.
QString printable(const QString& text);

}  // namespace tw
