#include "device/link/console_lines.h"

#include <algorithm>

void ConsoleLines::feed(QByteArrayView bytes) {
    qsizetype at = 0;
    while (at < bytes.size()) {
        const qsizetype limit = std::min(bytes.size(), at + MAX_LINE_BYTES - _partial_bytes);
        qsizetype end = at;
        while (end < limit && bytes[end] != '\r' && bytes[end] != '\n') ++end;
        _partial += _utf8.feed(bytes.sliced(at, end - at));
        _partial_bytes += end - at;
        at = end;
        if (_partial_bytes >= MAX_LINE_BYTES) {
            _end_line(true);
        } else if (at < bytes.size()) {  // a line end
            _partial += _utf8.finish();
            _end_line(false);
            ++at;
        }
    }
}

void ConsoleLines::feed_before_answer(QByteArrayView bytes) {
    if (bytes.isEmpty()) return;
    feed(bytes);
    for (ConsoleLine& line : _lines) line.whole = false;
    if (_partial_bytes > 0) _partial_whole = false;
}

void ConsoleLines::_end_line(bool cut) {
    if (!_partial.isEmpty()) _lines.push_back(ConsoleLine{.text = _partial, .whole = _partial_whole && !cut});
    _partial.clear();
    // A character the cut ran through waits in _utf8: its bytes count in the next piece.
    _partial_bytes = _utf8.pending_bytes();
    // The piece after a cut continues the line: it does not start one.
    _partial_whole = !cut;
}

std::optional<ConsoleLine> ConsoleLines::next() {
    if (_lines.empty()) return std::nullopt;
    ConsoleLine line = std::move(_lines.front());
    _lines.pop_front();
    return line;
}

void ConsoleLines::clear() {
    _utf8.clear();
    _partial.clear();
    _partial_bytes = 0;
    _partial_whole = true;
    _lines.clear();
}

namespace {

constexpr char16_t ESC = 0x1b;
constexpr char16_t BEL = 0x07;
constexpr char16_t C1_CSI = 0x9b;
constexpr char16_t C1_ST = 0x9c;

bool in_range(QChar c, char16_t low, char16_t high) { return c.unicode() >= low && c.unicode() <= high; }

// ESC [ and U+009B: parameter bytes, intermediate bytes, one final byte. Returns where it ends.
qsizetype skip_csi(QStringView line, qsizetype at) {
    while (at < line.size() && in_range(line[at], 0x30, 0x3f)) ++at;
    while (at < line.size() && in_range(line[at], 0x20, 0x2f)) ++at;
    if (at < line.size() && in_range(line[at], 0x40, 0x7e)) ++at;
    return at;
}

// OSC, DCS, SOS, PM, APC: up to BEL or the string terminator (ESC \ or U+009C); another ESC
// ends the string and begins a sequence of its own.
qsizetype skip_string(QStringView line, qsizetype at) {
    for (; at < line.size(); ++at) {
        const char16_t c = line[at].unicode();
        if (c == BEL || c == C1_ST) return at + 1;
        if (c == ESC) return at + 1 < line.size() && line[at + 1] == QLatin1Char('\\') ? at + 2 : at;
    }
    return at;
}

// ESC ] P X ^ _ open OSC, DCS, SOS, PM and APC strings.
bool opens_string_after_esc(char16_t c) { return c == u']' || c == u'P' || c == u'X' || c == u'^' || c == u'_'; }

// The same as C1 controls.
bool is_c1_string_opener(char16_t c) { return c == 0x9d || c == 0x90 || c == 0x98 || c == 0x9e || c == 0x9f; }

}  // namespace

QString without_terminal_escapes(QStringView line) {
    QString out;
    out.reserve(line.size());
    qsizetype at = 0;
    while (at < line.size()) {
        const char16_t c = line[at].unicode();
        if (c == C1_CSI) {
            at = skip_csi(line, at + 1);
        } else if (is_c1_string_opener(c)) {
            at = skip_string(line, at + 1);
        } else if (c != ESC) {
            out.append(line[at]);
            ++at;
        } else if (at + 1 < line.size() && line[at + 1] == QLatin1Char('[')) {
            at = skip_csi(line, at + 2);
        } else if (at + 1 < line.size() && opens_string_after_esc(line[at + 1].unicode())) {
            at = skip_string(line, at + 2);
        } else {
            // Any other: intermediate bytes, then one final byte (a lone ESC goes alone).
            ++at;
            while (at < line.size() && in_range(line[at], 0x20, 0x2f)) ++at;
            if (at < line.size() && in_range(line[at], 0x30, 0x7e)) ++at;
        }
    }
    return out;
}

BootLine classify_boot_line(const ConsoleLine& line, const QString& banner) {
    if (banner.isEmpty() || !line.whole) return BootLine::Other;
    const QString plain = without_terminal_escapes(line.text);
    qsizetype start = 0;
    while (start < plain.size() &&
           (!plain[start].isPrint() || plain[start].isSpace() || plain[start] == QChar::ReplacementCharacter))
        ++start;
    const QStringView text = QStringView(plain).mid(start);
    if (!text.startsWith(banner)) return BootLine::Other;
    if (text.mid(banner.size()).trimmed().startsWith(QLatin1String("MCUboot"))) return BootLine::BootloaderBanner;
    return BootLine::ApplicationBanner;
}
