#include "support/terminal_text.h"

#include <algorithm>

namespace tw {
namespace {

// Shown as they are, they make the text around them read in another order (a version "1.2.3"
// that displays as something else) or start a new line where the log has none.
bool reorders_or_breaks(char16_t c) {
    return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

bool shown_as_is(char16_t c) {
    return c == u'\n' || c == u'\t' || (c >= 0x20 && c < 0x7f) || (c > 0x9f && !reorders_or_breaks(c));
}

}  // namespace

QString printable(const QString& text) {
    // Most text (every log line passes here) needs nothing: it is shared, not copied.
    if (std::all_of(text.begin(), text.end(), [](QChar c) { return shown_as_is(c.unicode()); })) return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (shown_as_is(c)) {
            out += QChar(c);
        } else if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') {
            continue;  // CR LF: the line feed that follows ends the line
        } else if (c < 0x80) {
            out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        } else {
            out += QStringLiteral("\\u{%1}").arg(uint(c), 0, 16);
        }
    }
    return out;
}

}  // namespace tw
