#pragma once
// What a tracker prints on its console, line by line: the boot log and the application's boot
// banner that tell the device manager a reset tracker runs again.

#include "support/utf8_stream.h"

#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <deque>
#include <optional>

// One line of console text, without its ending.
struct ConsoleLine {
    QString text;
    // The device began and ended it after the last answer: not a piece of a
    // line cut at MAX_LINE_BYTES (the piece before the cut or after it), and not a line begun
    // before the answer. Only a whole line can say how its line starts and ends.
    bool whole = true;

    bool operator==(const ConsoleLine&) const = default;
};

// Splits console bytes into lines. CR, LF or CR LF end a line; empty lines are dropped; a line
// longer than MAX_LINE_BYTES is cut there, so a port that never ends a line cannot grow the
// buffer; a character the cut runs through goes whole to the next piece. Bytes that are not
// UTF-8 become U+FFFD.
class ConsoleLines {
public:
    static constexpr qsizetype MAX_LINE_BYTES = 512;

    void feed(QByteArrayView bytes);
    // Bytes the device printed before an answer: split as any, but no line they are part of is
    // whole, those already split included.
    void feed_before_answer(QByteArrayView bytes);
    // The oldest complete line; nothing when none is complete.
    std::optional<ConsoleLine> next();
    void clear();

private:
    void _end_line(bool cut);

    tw::Utf8Stream _utf8;
    QString _partial;              // the text of the line so far
    qsizetype _partial_bytes = 0;  // the bytes it came from, those waiting in _utf8 included
    bool _partial_whole = true;    // nothing of the line in _partial was cut off or came with an answer
    std::deque<ConsoleLine> _lines;
};

// `line` without terminal escape sequences: CSI (ESC [ or U+009B, up to its final byte), OSC,
// DCS, SOS, PM and APC strings (up to BEL or the string terminator), and the other ESC sequences
// (ESC, intermediate bytes, final byte). A sequence the line ends inside is dropped to the end.
QString without_terminal_escapes(QStringView line);

enum class BootLine {
    Other,              // a log line, or anything else
    ApplicationBanner,  // the application runs
    BootloaderBanner,   // MCUboot's own banner: the bootloader runs, the swap may be under way
};

// What `line` says about the boot, `banner` being the start of the application's banner line
// (Zephyr's "*** Booting"). Terminal escape sequences do not count, nor do the characters a reset
// can leave on the line before the banner (control characters, white space, undecodable bytes).
// MCUboot built on Zephyr prints the same banner naming itself before it swaps: that one is the
// bootloader's. A line that is not whole is never a banner.
BootLine classify_boot_line(const ConsoleLine& line, const QString& banner);
