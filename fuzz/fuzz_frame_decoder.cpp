// The frame decoder against hostile serial bytes: the input itself fed in pieces, then packets
// taken from the input, framed, with noise from the input between them and fed in random
// pieces. Every packet must come out as it went in, in order; nothing else may come out
// unless the noise itself holds a frame marker.

#include "fuzz_support.h"
#include "smp/framing.h"

#include <QByteArray>
#include <QList>
#include <fuzzer/FuzzedDataProvider.h>

namespace {

QList<QByteArray> feed_in_pieces(smp::FrameDecoder& decoder, const QByteArray& stream, FuzzedDataProvider& fdp) {
    QList<QByteArray> out;
    qsizetype at = 0;
    while (at < stream.size()) {
        const qsizetype piece = fdp.ConsumeIntegralInRange<qsizetype>(1, stream.size() - at);
        out += decoder.feed(QByteArrayView(stream).sliced(at, piece));
        at += piece;
        decoder.take_text();
    }
    return out;
}

bool is_subsequence(const QList<QByteArray>& wanted, const QList<QByteArray>& got) {
    qsizetype i = 0;
    for (const QByteArray& p : got)
        if (i < wanted.size() && p == wanted[i]) ++i;
    return i == wanted.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    {
        smp::FrameDecoder decoder;
        const QByteArray whole(reinterpret_cast<const char*>(data), qsizetype(size));
        FuzzedDataProvider pieces(data, size);
        feed_in_pieces(decoder, whole, pieces);
    }

    QList<QByteArray> packets;
    QByteArray stream;
    bool noise_has_marker = false;
    const int count = fdp.ConsumeIntegralInRange<int>(0, 8);
    auto add_noise = [&] {
        const QByteArray noise = QByteArray::fromStdString(fdp.ConsumeRandomLengthString(300));
        noise_has_marker = noise_has_marker || noise.contains('\x06') || noise.contains('\x04');
        stream += noise;
    };
    for (int i = 0; i < count; ++i) {
        add_noise();
        // Up to the largest packet a device answers with, and now and then a big one.
        const size_t max = fdp.ConsumeBool() ? 600 : 5000;
        const QByteArray packet = QByteArray::fromStdString(fdp.ConsumeRandomLengthString(max));
        packets << packet;
        stream += smp::encode_frames(packet);
    }
    add_noise();

    smp::FrameDecoder decoder;
    const QList<QByteArray> got = feed_in_pieces(decoder, stream, fdp);
    FUZZ_CHECK(is_subsequence(packets, got));
    if (!noise_has_marker) FUZZ_CHECK(got == packets);
    return 0;
}
