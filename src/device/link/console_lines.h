#pragma once
// What a tracker prints on its console, line by line: the boot log and the application's boot
// banner that tell the device manager a reset tracker runs again.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <deque>
#include <optional>

// Splits console bytes into lines. CR, LF or CR LF end a line; empty lines are dropped; a line
// longer than MAX_LINE_BYTES is cut there, so a port that never ends a line cannot grow the
// buffer. Bytes that are not UTF-8 become U+FFFD.
class ConsoleLines {
public:
    static constexpr qsizetype MAX_LINE_BYTES = 512;

    void feed(QByteArrayView bytes);
    // The oldest complete line, without its ending; nothing when none is complete.
    std::optional<QString> next();
    void clear();

private:
    void _end_line();

    QByteArray _partial;
    std::deque<QString> _lines;
};

enum class BootLine {
    Other,              // a log line, or anything else
    ApplicationBanner,  // the application runs
    BootloaderBanner,   // MCUboot's own banner: the bootloader runs, the swap may be under way
};

// What `line` says about the boot, `banner` being the start of the application's banner line
// (Zephyr's "*** Booting"). Characters a reset can leave on the line before the banner
// (control characters, white space, undecodable bytes) do not count. MCUboot built on Zephyr
// prints the same banner naming itself before it swaps: that one is the bootloader's.
BootLine classify_boot_line(const QString& line, const QString& banner);
