/*
 * Copies the text one UTF-16 unit at a time, replacing control characters with visible escapes.
 */
#include "support/terminal_text.h"

namespace tw {

QString printable(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        // Units above 0x9f pass through unchanged, surrogate halves included, so characters
        // outside the basic plane survive intact.
        if (c == u'\n' || c == u'\t' || (c >= 0x20 && c < 0x7f) || c > 0x9f) {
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
