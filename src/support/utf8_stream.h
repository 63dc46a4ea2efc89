#pragma once
// UTF-8 text from bytes that come in pieces (reads of a serial port): a character cut between two
// pieces comes out whole with the second. Bytes that do not decode become U+FFFD.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

namespace tw {

class Utf8Stream {
public:
    // The text of `bytes` after those before; the start of a character cut off at their end
    // waits for the next piece.
    QString feed(QByteArrayView bytes);
    // What still waits, as the end of the text: a character never completed is U+FFFD.
    QString finish();
    // How many bytes wait for the rest of their character (at most three).
    qsizetype pending_bytes() const { return _pending.size(); }
    // Forgets what waits.
    void clear() { _pending.clear(); }

private:
    // Qt's decoder is stateless here on purpose: Qt 6.4's stateful one loses the bytes after a
    // sequence left unfinished at the end of a piece ("\xc2" then "\nA" gives U+FFFD "A"). The
    // unfinished sequence waits in _pending instead, and a piece is only cut before a lead byte,
    // where decoding the parts gives what decoding the whole does.
    QStringDecoder _decoder{QStringDecoder::Utf8, QStringDecoder::Flag::Stateless};
    QByteArray _pending;
};

}  // namespace tw
