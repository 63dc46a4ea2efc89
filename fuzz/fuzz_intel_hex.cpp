// The Intel HEX reader: hostile text must fail with HexError only, and the writer's HEX of any
// data at any address must read back as exactly that data.

#include "device/files/intel_hex.h"
#include "fuzz_support.h"

#include <QByteArray>
#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const QByteArray text = QByteArray::fromStdString(fdp.ConsumeRandomLengthString(size));
    try {
        const intel_hex::HexImage image = intel_hex::HexImage::parse(text);
        const quint32 first = fdp.ConsumeIntegral<quint32>();
        const quint32 span = fdp.ConsumeIntegralInRange<quint32>(0, 4096);
        const quint32 last = first > 0xffffffffu - span ? 0xffffffffu : first + span;
        FUZZ_CHECK(image.to_binary(first, last).size() == qsizetype(last - first) + 1);
    } catch (const intel_hex::HexError&) {}

    const QByteArray payload = QByteArray::fromStdString(fdp.ConsumeRandomLengthString(4096));
    if (payload.isEmpty()) return 0;
    // Anywhere in the 32-bit address space where the data still fits, edges included.
    const quint32 room = 0xffffffffu - quint32(payload.size() - 1);
    const quint32 offset = fdp.ConsumeBool() ? room - fdp.ConsumeIntegralInRange<quint32>(0, 64)
                                             : fdp.ConsumeIntegralInRange<quint32>(0, room);
    const QByteArray hex = intel_hex::encode(payload, offset);
    const intel_hex::HexImage back = intel_hex::HexImage::parse(hex);
    FUZZ_CHECK(back.to_binary(offset, offset + quint32(payload.size() - 1)) == payload);
    return 0;
}
