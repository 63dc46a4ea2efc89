// The SMP packet header and every response decoder against hostile packets. The only failure
// a decoder may raise is SmpMalformedResponse; anything else escapes and is reported. The
// statistics fields read one by one (the command line's lenient reading) never disagree with the
// strict decoder about a field it accepts, and escaping device text leaves no control character.
// An image's version text that reads as a version shows in a form that reads back as itself.

#include "device/operations/firmware_version.h"
#include "smp/commands.h"
#include "smp/packet.h"
#include "support/terminal_text.h"

#include "fuzz_support.h"

#include <QByteArray>

namespace {

template <class T>
void decode_as(const smp::RawResponse& raw) {
    try {
        const smp::Response<T> response(raw);
        if (response.is_error()) (void)response.error().to_string();
    } catch (const smp::SmpMalformedResponse&) {}
}

void check_versions(const smp::RawResponse& raw) {
    try {
        const smp::Response<smp::ImageStateResponse> response(raw);
        if (!response.is_success()) return;
        for (const smp::ImageSlotState& image : response.value().images) {
            const std::optional<FirmwareVersion> version = FirmwareVersion::parse(image.version);
            if (!version) continue;
            const std::optional<FirmwareVersion> shown = FirmwareVersion::parse(version->to_display());
            FUZZ_CHECK(shown && shown->matches(*version) && version->matches(*shown));
            FUZZ_CHECK(!version->is_older_than(*shown) && !shown->is_older_than(*version));
        }
    } catch (const smp::SmpMalformedResponse&) {}
}

void decode_all(const smp::Packet& packet) {
    smp::RawResponse raw;
    try {
        raw = smp::RawResponse::from_packet(packet);
        if (const auto error = raw.error()) (void)error->to_string();
    } catch (const smp::SmpMalformedResponse&) {
        return;
    }
    for (const QChar c : tw::printable(raw.to_string())) {
        const ushort u = c.unicode();
        FUZZ_CHECK(!((u < 0x20 && u != '\n' && u != '\t') || (u >= 0x7f && u <= 0x9f)));
        FUZZ_CHECK(!((u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069) || u == 0x2028 || u == 0x2029));
    }
    try {
        const QList<smp::StatField> fields = smp::StatGroupDataResponse::read_fields(raw);
        try {
            const smp::Response<smp::StatGroupDataResponse> strict(raw);
            if (strict.is_success()) {
                const auto& accepted = strict.value().fields;
                FUZZ_CHECK(accepted.size() == fields.size());
                for (qsizetype i = 0; i < fields.size(); ++i)
                    FUZZ_CHECK(accepted[i].first == fields[i].name &&
                               fields[i].value.to_signed() == accepted[i].second);
            }
        } catch (const smp::SmpMalformedResponse&) {}
    } catch (const smp::SmpMalformedResponse&) {}
    decode_as<smp::EchoResponse>(raw);
    decode_as<smp::ResetResponse>(raw);
    decode_as<smp::McumgrParamsResponse>(raw);
    decode_as<smp::ImageStateResponse>(raw);
    decode_as<smp::ImageUploadResponse>(raw);
    decode_as<smp::StatGroupDataResponse>(raw);
    decode_as<smp::FileUploadResponse>(raw);
    decode_as<smp::ShellExecResponse>(raw);
    check_versions(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // As a whole packet (header and payload), as the client gets it from the frame decoder...
    if (const auto packet = smp::decode_packet(bytes)) decode_all(*packet);
    // ...and the same bytes as a payload alone, so the CBOR decoders see every input.
    decode_all(smp::Packet{smp::Header{}, bytes});
    return 0;
}
