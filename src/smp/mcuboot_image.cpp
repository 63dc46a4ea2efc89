/*
 * Turns the bytes of an image file into a checked McubootImage, or throws McubootImageError at the
 * first thing that does not fit. load() reads the whole file and hands it to from_bytes(), which
 * decodes the fixed header, finds where the body ends, then walks the optional protected TLV area
 * and the plain one that follows it. Each size read from the file is compared with the bytes at
 * hand before it is used as an offset. The hash is computed last, because its range depends on
 * where the protected area ends.
 */
#include "smp/mcuboot_image.h"

#include <QCryptographicHash>
#include <QFile>
#include <QtEndian>
#include <optional>

namespace smp {
namespace {

constexpr qsizetype HEADER_BYTES = 32;
constexpr qsizetype TLV_INFO_BYTES = 4;
constexpr qsizetype TLV_ENTRY_HEADER_BYTES = 4;
constexpr int SHA256_BYTES = 32;

[[noreturn]] void fail(const QString& text) { throw McubootImageError(text.toStdString()); }

// Reads little-endian integers: the byte order of every MCUboot target the tracker has.
class Reader {
public:
    // Keeps a reference, so the byte array must outlive the reader. Nothing here checks bounds:
    // callers make sure that `at + size` lies within the bytes first.
    explicit Reader(const QByteArray& bytes) : _b(bytes) {}
    quint32 u(qsizetype at, int size) const {
        quint32 v = 0;
        // The lowest byte comes first: 3d b8 f3 96 gives 0x96f3b83d. Going through quint8 keeps a
        // byte of 0x80 or more from being sign-extended over the higher bits.
        for (int i = 0; i < size; ++i) v |= quint32(quint8(_b[at + i])) << (8 * i);
        return v;
    }
    quint16 u16(qsizetype at) const { return quint16(u(at, 2)); }
    quint32 u32(qsizetype at) const { return u(at, 4); }

private:
    const QByteArray& _b;
};

struct TlvArea {
    qsizetype start = 0;  // offset of the info header
    qsizetype end = 0;    // one past the area's last byte
};

// Checks the four-byte info header at `at` (magic, then total length) and returns the area's
// bounds. `what` only names the area in error texts.
TlvArea read_tlv_area(const QByteArray& bytes, const Reader& r, qsizetype at, quint16 magic, const char* what) {
    if (at + TLV_INFO_BYTES > bytes.size())
        fail(QStringLiteral("Image truncated: the file ends before the %1 starts").arg(QLatin1String(what)));
    const quint16 found = r.u16(at);
    if (found != magic)
        fail(QStringLiteral("Not a valid MCUboot image: bad %1 magic 0x%2")
                 .arg(QLatin1String(what))
                 .arg(found, 4, 16, QLatin1Char('0')));
    // The total counts the info header itself, so 4 means an area without entries and anything
    // less is refused.
    const qsizetype total = r.u16(at + 2);
    if (total < TLV_INFO_BYTES)
        fail(
            QStringLiteral("Not a valid MCUboot image: %1 length %2 is too small").arg(QLatin1String(what)).arg(total));
    if (at + total > bytes.size())
        fail(QStringLiteral("Image truncated: the %1 runs past the end of the file").arg(QLatin1String(what)));
    return {at, at + total};
}

// The value of the first TLV of `type` in the area; nullopt when there is none.
std::optional<QByteArray> find_tlv(const QByteArray& bytes, const Reader& r, const TlvArea& area, quint16 type,
                                   const char* what) {
    std::optional<QByteArray> value;
    // For an area at 1000 with total 40, the first entry is at 1004; with a length of 32 its value
    // takes 1008 to 1039, and `at` lands on 1040, the end.
    qsizetype at = area.start + TLV_INFO_BYTES;
    while (at < area.end) {
        if (at + TLV_ENTRY_HEADER_BYTES > area.end)
            fail(QStringLiteral("Not a valid MCUboot image: a TLV entry runs past the end of the %1")
                     .arg(QLatin1String(what)));
        const quint16 entry_type = r.u16(at);
        const qsizetype len = r.u16(at + 2);
        const qsizetype value_at = at + TLV_ENTRY_HEADER_BYTES;
        if (value_at + len > area.end)
            fail(QStringLiteral("Not a valid MCUboot image: a TLV entry runs past the end of the %1")
                     .arg(QLatin1String(what)));
        // Keeps the first match but goes on walking, so a malformed entry further on still fails
        // the image. mid() copies the value, so it does not depend on the file's bytes.
        if (entry_type == type && !value) value = bytes.mid(value_at, len);
        // Moves on by at least the entry header's four bytes, so the loop ends even when every
        // length is 0.
        at = value_at + len;
    }
    return value;
}

}  // namespace

QString ImageVersion::to_string() const { return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(revision); }

QString ImageVersion::to_string_with_build() const {
    return build == 0 ? to_string() : QStringLiteral("%1+%2").arg(to_string()).arg(build);
}

QString McubootImage::sha256_hex() const { return QString::fromLatin1(_sha256.toHex()); }

McubootImage McubootImage::load(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("Cannot read image file %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        fail(QStringLiteral("Cannot read image file %1: %2").arg(path, file.errorString()));
    return from_bytes(bytes);
}

McubootImage McubootImage::from_bytes(const QByteArray& bytes) {
    if (bytes.size() < HEADER_BYTES)
        fail(QStringLiteral("Not an MCUboot image: the file has %1 bytes, shorter than an image header")
                 .arg(bytes.size()));

    McubootImage image;
    const Reader r(bytes);
    if (r.u32(0) != IMAGE_MAGIC) {
        // The magic byte-swapped: an image built for a big-endian target. Its TLVs cannot be
        // read as the device reads them, and the device's bootloader would not take it.
        if (qFromBigEndian<quint32>(bytes.constData()) == IMAGE_MAGIC)
            fail(QStringLiteral(
                "Not a usable MCUboot image: its header is big-endian, and the device boots little-endian images "
                "only"));
        fail(QStringLiteral("Not an MCUboot image: wrong magic"));
    }

    McubootHeader& h = image._header;
    // The size check at the top covers these fixed offsets, the last of which ends at byte 27.
    h.load_addr = r.u32(4);
    h.hdr_size = r.u16(8);
    h.protected_tlv_size = r.u16(10);
    h.img_size = r.u32(12);
    h.flags = r.u32(16);
    h.version.major = quint8(bytes[20]);
    h.version.minor = quint8(bytes[21]);
    h.version.revision = r.u16(22);
    h.version.build = r.u32(24);

    if (h.hdr_size < HEADER_BYTES)
        fail(QStringLiteral("Not a valid MCUboot image: header size %1 is too small").arg(h.hdr_size));
    // Both sizes are widened before the addition: as 32-bit values, a large img_size plus the
    // header size could wrap to a small number and pass the check below.
    const qsizetype body_end = qsizetype(h.hdr_size) + qsizetype(h.img_size);
    if (body_end > bytes.size())
        fail(QStringLiteral("Image truncated: the file has %1 bytes, the header and body need %2")
                 .arg(bytes.size())
                 .arg(body_end));

    std::optional<QByteArray> sha;
    // Marks both the end of the hashed bytes and the start of the plain TLV area. With a header of
    // 512, a body of 10000 and a protected area of 40, it moves from 10512 to 10552.
    qsizetype tlv_at = body_end;
    if (h.protected_tlv_size != 0) {
        const TlvArea prot = read_tlv_area(bytes, r, body_end, TLV_PROT_INFO_MAGIC, "protected TLV area");
        // The header and the area each state this length, and both must agree, as the area's own
        // length decides where hashing stops.
        if (prot.end - prot.start != h.protected_tlv_size)
            fail(QStringLiteral("Not a valid MCUboot image: protected TLV area length %1 differs from the header's %2")
                     .arg(prot.end - prot.start)
                     .arg(h.protected_tlv_size));
        sha = find_tlv(bytes, r, prot, TLV_SHA256, "protected TLV area");
        tlv_at = prot.end;
    }
    const TlvArea area = read_tlv_area(bytes, r, tlv_at, TLV_INFO_MAGIC, "TLV area");
    // The plain area is walked even when the protected one already gave a hash, so its structure
    // is still checked; the protected value takes precedence.
    if (const auto unprotected = find_tlv(bytes, r, area, TLV_SHA256, "TLV area"); !sha) sha = unprotected;

    if (!sha) fail(QStringLiteral("Not a usable MCUboot image: it has no SHA-256 TLV"));
    if (sha->size() != SHA256_BYTES)
        fail(QStringLiteral("Not a valid MCUboot image: the SHA-256 TLV has %1 bytes, not %2")
                 .arg(sha->size())
                 .arg(SHA256_BYTES));

    // The device checks the same hash after the upload; a mismatch here means a corrupt file.
    const QByteArray actual = QCryptographicHash::hash(QByteArrayView(bytes).first(tlv_at), QCryptographicHash::Sha256);
    if (actual != *sha)
        fail(QStringLiteral("Corrupt MCUboot image: the SHA-256 TLV does not match the image contents"));

    image._sha256 = *sha;
    return image;
}

}  // namespace smp
