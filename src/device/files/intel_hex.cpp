#include "device/files/intel_hex.h"

#include <QFile>
#include <QSaveFile>

namespace intel_hex {
namespace {

enum class RecordType : quint8 {
    Data = 0x00,
    EndOfFile = 0x01,
    ExtendedSegmentAddress = 0x02,
    StartSegmentAddress = 0x03,
    ExtendedLinearAddress = 0x04,
    StartLinearAddress = 0x05,
};

[[noreturn]] void fail_at(int line_number, const QString& problem) {
    throw HexError(QStringLiteral("line %1: %2").arg(line_number).arg(problem));
}

QString hex_address(quint64 address) { return QStringLiteral("0x%1").arg(address, 0, 16); }

// Decodes one record line (without its line end) into its bytes, checking form and checksum.
QByteArray decode_record(const QByteArray& line, int line_number) {
    if (!line.startsWith(':')) fail_at(line_number, QStringLiteral("record does not start with ':'"));
    const QByteArray digits = line.mid(1);
    if (digits.size() < 10 || digits.size() % 2 != 0) fail_at(line_number, QStringLiteral("record has a bad length"));
    // QByteArray::fromHex skips characters it cannot read, so a bad one has to be caught here or
    // the bytes after it would shift.
    for (char c : digits) {
        const bool is_hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!is_hex) fail_at(line_number, QStringLiteral("record holds a character that is not a hex digit"));
    }
    const QByteArray bytes = QByteArray::fromHex(digits);
    const int count = quint8(bytes[0]);
    if (bytes.size() != count + 5)
        fail_at(line_number, QStringLiteral("byte count %1 does not match the record length").arg(count));
    // All bytes including the checksum add up to 0 modulo 256. For :00000001FF that is 0x01 + 0xFF
    // = 0x100, which an 8-bit sum holds as 0.
    quint8 sum = 0;
    for (char b : bytes) sum += quint8(b);
    if (sum != 0) fail_at(line_number, QStringLiteral("checksum mismatch"));
    return bytes;
}

}  // namespace

HexImage HexImage::parse(const QByteArray& text) {
    HexImage image;
    quint64 base = 0;
    bool ended = false;
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size() && !ended; ++i) {
        const int line_number = i + 1;
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty()) continue;
        const QByteArray record = decode_record(line, line_number);
        const int count = quint8(record[0]);
        const quint16 offset = quint16((quint8(record[1]) << 8) | quint8(record[2]));
        const quint8 type = quint8(record[3]);
        const QByteArray payload = record.mid(4, count);
        auto expect_count = [&](int expected) {
            if (count != expected)
                fail_at(line_number, QStringLiteral("record type %1 must hold %2 bytes, not %3")
                                         .arg(type, 2, 16, QLatin1Char('0'))
                                         .arg(expected)
                                         .arg(count));
        };
        const auto payload_u16 = [&] { return quint16((quint8(payload[0]) << 8) | quint8(payload[1])); };
        switch (RecordType(type)) {
            case RecordType::Data: {
                const quint64 address = base + offset;
                if (address + quint64(count) > 0x1'0000'0000ULL)
                    fail_at(line_number, QStringLiteral("data beyond the 32-bit address space"));
                image._add(quint32(address), payload, line_number);
                break;
            }
            case RecordType::EndOfFile:
                expect_count(0);
                ended = true;
                break;
            case RecordType::ExtendedSegmentAddress:
                expect_count(2);
                base = quint64(payload_u16()) << 4;
                break;
            case RecordType::ExtendedLinearAddress:
                expect_count(2);
                base = quint64(payload_u16()) << 16;
                break;
            case RecordType::StartSegmentAddress:
            case RecordType::StartLinearAddress:
                expect_count(4);
                break;
            default:
                fail_at(line_number, QStringLiteral("unknown record type %1").arg(type, 2, 16, QLatin1Char('0')));
        }
    }
    // A file cut short (a tool that died while writing) must not pass for a whole one.
    if (!ended) throw HexError(QStringLiteral("no end-of-file record"));
    return image;
}

HexImage HexImage::read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw HexError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray text = file.readAll();
    // readAll shows a failure midway just by returning fewer bytes, so the error state is checked
    // before the text is parsed.
    if (file.error() != QFileDevice::NoError)
        throw HexError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return parse(text);
}

void HexImage::_add(quint32 address, const QByteArray& data, int line_number) {
    if (data.isEmpty()) return;
    const quint64 end = quint64(address) + quint64(data.size());
    // The run that starts at or before `address`, and the first run after it.
    auto next = _runs.upper_bound(address);
    if (next != _runs.begin()) {
        auto previous = std::prev(next);
        if (quint64(previous->first) + quint64(previous->second.size()) > address)
            fail_at(line_number, QStringLiteral("data at %1 overlaps earlier data").arg(hex_address(address)));
    }
    if (next != _runs.end() && quint64(next->first) < end)
        fail_at(line_number, QStringLiteral("data at %1 overlaps earlier data").arg(hex_address(next->first)));

    // Join with a run that ends exactly here, so files with many records stay a few runs.
    if (next != _runs.begin()) {
        auto previous = std::prev(next);
        if (quint64(previous->first) + quint64(previous->second.size()) == address) {
            previous->second.append(data);
            return;
        }
    }
    _runs.emplace(address, data);
}

QByteArray HexImage::to_binary(quint32 first, quint32 last) const {
    Q_ASSERT(first <= last);
    const quint64 size = quint64(last) - first + 1;
    QByteArray out(qsizetype(size), char(0xFF));
    for (const auto& [start, data] : _runs) {
        const quint64 run_start = start;
        const quint64 run_end = run_start + quint64(data.size());  // exclusive
        // The run is cut to the wanted range. For a run 0x100 to 0x10F and a range 0x108 to 0x117,
        // from is 0x108 and to is 0x110, so its last 8 bytes fill the first half of out and the
        // rest stays 0xFF.
        const quint64 from = std::max<quint64>(run_start, first);
        const quint64 to = std::min<quint64>(run_end, quint64(last) + 1);
        if (from >= to) continue;
        std::copy(data.constBegin() + (from - run_start), data.constBegin() + (to - run_start),
                  out.begin() + (from - first));
    }
    return out;
}

void HexImage::write_binary(const QString& path, quint32 first, quint32 last) const {
    const QByteArray bytes = to_binary(first, last);
    // QSaveFile writes to a temporary file that replaces path at commit, so a failure before that
    // leaves an existing file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw HexError(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
}

namespace {

QByteArray record(RecordType type, quint16 address, const QByteArray& payload) {
    QByteArray bytes;
    bytes.append(char(payload.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xFF));
    bytes.append(char(type));
    bytes.append(payload);
    quint8 sum = 0;
    for (char b : bytes) sum += quint8(b);
    bytes.append(char(quint8(-sum)));
    return ':' + bytes.toHex().toUpper() + '\n';
}

}  // namespace

QByteArray encode(const QByteArray& data, quint32 offset) {
    constexpr qsizetype RECORD_SIZE = 16;
    QByteArray out;
    qint64 upper = -1;
    qsizetype i = 0;
    while (i < data.size()) {
        const quint64 address = quint64(offset) + quint64(i);
        if (qint64(address >> 16) != upper) {
            upper = qint64(address >> 16);
            QByteArray value;
            value.append(char(upper >> 8)).append(char(upper & 0xFF));
            out += record(RecordType::ExtendedLinearAddress, 0, value);
        }
        // A record never crosses a 64 KiB boundary, so its 16-bit address cannot wrap.
        const qsizetype to_boundary = qsizetype(0x10000 - (address & 0xFFFF));
        const qsizetype n = std::min({RECORD_SIZE, data.size() - i, to_boundary});
        out += record(RecordType::Data, quint16(address & 0xFFFF), data.mid(i, n));
        i += n;
    }
    out += record(RecordType::EndOfFile, 0, {});
    return out;
}

}  // namespace intel_hex
