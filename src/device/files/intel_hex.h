#pragma once
// Intel HEX: a reader (record types 00, 01, 02, 04; 03 and 05 are start addresses and are
// ignored) and a writer. Qt Core only, so the network info tool can build it in as well.

#include <QByteArray>
#include <QString>
#include <map>
#include <stdexcept>

namespace intel_hex {

// A file that cannot be read or is not valid Intel HEX. The text names the line at fault.
class HexError : public std::runtime_error {
public:
    explicit HexError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

// The data of a HEX file: runs of contiguous bytes keyed by their start address.
class HexImage {
public:
    // Throws HexError for a malformed line, a bad checksum, overlapping data or a missing end.
    static HexImage parse(const QByteArray& text);
    static HexImage read_file(const QString& path);

    // Bytes `first`..`last` inclusive; addresses without data are 0xFF, data outside is left out.
    QByteArray to_binary(quint32 first, quint32 last) const;
    // Writes to_binary(first, last) to `path` (all or nothing). Throws HexError.
    void write_binary(const QString& path, quint32 first, quint32 last) const;

    bool empty() const { return _runs.empty(); }

private:
    void _add(quint32 address, const QByteArray& data, int line_number);
    std::map<quint32, QByteArray> _runs;
};

// `data` as Intel HEX placed at `offset`: 16-byte data records, extended linear address
// records where the upper 16 address bits change, then the end record. Lines end in "\n".
QByteArray encode(const QByteArray& data, quint32 offset);

}  // namespace intel_hex
