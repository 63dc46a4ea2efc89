/*
 * Gathers console bytes into a partial line, queues each finished line as text, and judges
 * separately whether such a line is a boot banner.
 */
#include "device/link/console_lines.h"

void ConsoleLines::feed(QByteArrayView bytes) {
    for (const char c : bytes) {
        if (c == '\r' || c == '\n') {
            _end_line();
            continue;
        }
        _partial.append(c);
        if (_partial.size() >= MAX_LINE_BYTES) _end_line();
    }
}

void ConsoleLines::_end_line() {
    // With CR LF the CR ends the line and the LF finds nothing collected, so no empty line is
    // queued.
    if (!_partial.isEmpty()) _lines.push_back(QString::fromUtf8(_partial));
    _partial.clear();
}

std::optional<QString> ConsoleLines::next() {
    if (_lines.empty()) return std::nullopt;
    QString line = std::move(_lines.front());
    _lines.pop_front();
    return line;
}

void ConsoleLines::clear() {
    _partial.clear();
    _lines.clear();
}

BootLine classify_boot_line(const QString& line, const QString& banner) {
    if (banner.isEmpty()) return BootLine::Other;
    qsizetype start = 0;
    // Skipping stops at the first visible character, so a banner further along in a log line is
    // not taken for one.
    while (start < line.size() &&
           (!line[start].isPrint() || line[start].isSpace() || line[start] == QChar::ReplacementCharacter))
        ++start;
    const QStringView text = QStringView(line).mid(start);
    if (!text.startsWith(banner)) return BootLine::Other;
    if (text.mid(banner.size()).trimmed().startsWith(QLatin1String("MCUboot"))) return BootLine::BootloaderBanner;
    return BootLine::ApplicationBanner;
}
