// The MCUboot image reader against hostile files. A file it takes must hold what it says:
// header and body within the file and a SHA-256 of 32 bytes.

#include "fuzz_support.h"
#include "smp/mcuboot_image.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const smp::McubootImage image = smp::McubootImage::from_bytes(bytes);
        FUZZ_CHECK(image.sha256().size() == 32);
        FUZZ_CHECK(image.header().hdr_size >= 32);
        FUZZ_CHECK(qsizetype(image.header().hdr_size) + qsizetype(image.header().img_size) <= bytes.size());
        (void)image.version().to_string_with_build();
    } catch (const smp::McubootImageError&) {}
    return 0;
}
