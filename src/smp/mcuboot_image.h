#pragma once
// Reads an MCUboot image file: header version and the SHA-256 TLV, with or without a protected
// TLV area. Only little-endian images are taken (the tracker's byte order). Loading also checks that the SHA-256 TLV
// matches the header, body and protected TLVs, so a corrupt file is refused before any upload.

#include <QByteArray>
#include <QString>
#include <stdexcept>

namespace smp {

class McubootImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ImageVersion {
    quint8 major = 0;
    quint8 minor = 0;
    quint16 revision = 0;
    quint32 build = 0;
    QString to_string() const;             // "1.2.3"
    QString to_string_with_build() const;  // "1.2.3+45", "1.2.3" when build is 0
};

struct McubootHeader {
    quint32 load_addr = 0;
    quint16 hdr_size = 0;
    quint16 protected_tlv_size = 0;
    quint32 img_size = 0;
    quint32 flags = 0;
    ImageVersion version;
};

constexpr quint32 IMAGE_MAGIC = 0x96f3b83d;
constexpr quint16 TLV_INFO_MAGIC = 0x6907;
constexpr quint16 TLV_PROT_INFO_MAGIC = 0x6908;
constexpr quint16 TLV_SHA256 = 0x10;

class McubootImage {
public:
    // Throws McubootImageError with a text saying what is wrong (or why the file cannot be read).
    static McubootImage load(const QString& path);
    static McubootImage from_bytes(const QByteArray& bytes);

    const McubootHeader& header() const { return _header; }
    const ImageVersion& version() const { return _header.version; }
    const QByteArray& sha256() const { return _sha256; }  // the TLV value, 32 bytes
    QString sha256_hex() const;                           // lower case, two digits per byte

private:
    McubootHeader _header;
    QByteArray _sha256;
};

}  // namespace smp
