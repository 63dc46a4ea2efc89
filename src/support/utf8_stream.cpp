#include "support/utf8_stream.h"

namespace tw {
namespace {

// The bytes a sequence with this lead byte holds; 0 for a byte that leads no sequence.
int sequence_length(quint8 lead) {
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    if (lead >= 0xe0 && lead <= 0xef) return 3;
    if (lead >= 0xf0 && lead <= 0xf4) return 4;
    return 0;
}

bool is_continuation(quint8 byte) { return byte >= 0x80 && byte <= 0xbf; }

// Where the sequence cut off at the end of `bytes` starts; bytes.size() when none is.
qsizetype unfinished_start(QByteArrayView bytes) {
    for (qsizetype back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const quint8 byte = quint8(bytes[bytes.size() - back]);
        if (is_continuation(byte)) continue;
        return sequence_length(byte) > back ? bytes.size() - back : bytes.size();
    }
    return bytes.size();
}

}  // namespace

QString Utf8Stream::feed(QByteArrayView bytes) {
    const QByteArray all = _pending + bytes.toByteArray();
    const qsizetype end = unfinished_start(all);
    _pending = all.sliced(end);
    return _decoder.decode(QByteArrayView(all).first(end));
}

QString Utf8Stream::finish() {
    const QString rest = _decoder.decode(_pending);
    _pending.clear();
    return rest;
}

}  // namespace tw
