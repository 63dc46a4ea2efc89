/*
 * Checks that Intel HEX text becomes bytes at absolute addresses, that malformed text is refused
 * with a precise message, and that encoded data reads back unchanged. Test records come from rec
 * or are typed out, HexImage::parse turns them into an image, and to_binary or write_binary cuts
 * out a range whose last address is included. Addresses that no record filled read as 0xFF, which
 * the expected bytes rely on. The round trip checks encode through parse, so parse is itself
 * measured first against a file from another tool.
 */
#include "device/files/intel_hex.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using intel_hex::HexError;
using intel_hex::HexImage;

namespace {

// One record with its checksum, for cases the fixture files do not show.
QByteArray rec(quint8 type, quint16 address, const QByteArray& payload) {
    // Layout is count, address high byte first, type, payload, checksum. The count is one byte, so
    // a payload may hold at most 255 bytes.
    QByteArray bytes;
    bytes += char(payload.size());
    bytes += char(address >> 8);
    bytes += char(address & 0xFF);
    bytes += char(type);
    bytes += payload;
    quint8 sum = 0;
    for (char b : bytes) sum += quint8(b);
    // The checksum is the two's complement of the sum, so that all bytes of a record add up to 0
    // modulo 256. For "abc" at address 2 the sum is 0x12B, its low byte 0x2B, and the checksum
    // 0xD5.
    bytes += char(quint8(-sum));
    return ':' + bytes.toHex().toUpper() + '\n';
}

// An end record has no data, so the sum is its type, 1, and the checksum 0xFF.
const QByteArray END = ":00000001FF\n";

}  // namespace

class TestIntelHex : public QObject {
    Q_OBJECT

private slots:
    // A file made by another tool (imgtool) holds exactly the bytes of the matching binary.
    void reads_a_file_made_elsewhere() {
        const QString dir = QStringLiteral(TW_FIXTURES_DIR "/images/");
        QFile bin(dir + "app_1.2.3+45.bin");
        QVERIFY(bin.open(QIODevice::ReadOnly));
        const QByteArray expected = bin.readAll();
        const HexImage image = HexImage::read_file(dir + "app_1.2.3+45.hex");
        // The last address is inclusive, hence the - 1; without it the result would be one byte
        // longer than the binary.
        QCOMPARE(image.to_binary(0xFE00, 0xFE00 + quint32(expected.size()) - 1), expected);
        // Nothing below its first address or above its last.
        QCOMPARE(image.to_binary(0, 0xFDFF), QByteArray(0xFE00, char(0xFF)));
        QCOMPARE(image.to_binary(0xFE00 + quint32(expected.size()), 0xFE00 + quint32(expected.size()) + 15),
                 QByteArray(16, char(0xFF)));
    }

    void places_data_by_record_type_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<quint32>("first");
        QTest::addColumn<QByteArray>("expected");
        // Three bytes at address 2, read from 0 to 5: two fill bytes, "abc", one fill byte. The
        // literal is split because "\xFF" directly before "abc" would take those letters as
        // further hex digits.
        QTest::newRow("plain data, lowercase, CRLF, blank line")
            << QByteArray(":03000200616263d5\r\n\r\n:00000001ff\r\n") << 0u
            << QByteArray(
                   "\xFF\xFF"
                   "abc\xFF",
                   6);
        // The payload 0x0002 is the upper half of the address: 0x20000 + 0x0010 = 0x20010. The
        // length is given because the payload starts with a zero byte, where a plain literal would
        // end.
        QTest::newRow("extended linear address")
            << rec(4, 0, QByteArray("\x00\x02", 2)) + rec(0, 0x0010, "xy") + END << 0x20010u << QByteArray("xy");
        // A segment counts in units of 16 bytes: 0x1200 * 16 + 4 = 0x12004.
        QTest::newRow("extended segment address")
            << rec(2, 0, QByteArray("\x12\x00", 2)) + rec(0, 0x0004, "s") + END << 0x12004u << QByteArray("s");
        QTest::newRow("start addresses ignored")
            << rec(3, 0, QByteArray(4, '\x01')) + rec(5, 0, QByteArray(4, '\x02')) + rec(0, 0, "q") + END << 0u
            << QByteArray("q");
        // ":zz" would be an error if it were read, and "b" would replace the fill byte at address
        // 1.
        QTest::newRow("nothing after the end record is read")
            << rec(0, 0, "a") + END + ":zz\n" + rec(0, 1, "b") << 0u << QByteArray("a\xFF", 2);
        QTest::newRow("adjacent records join") << rec(0, 0, "ab") + rec(0, 2, "cd") + END << 0u << QByteArray("abcd");
    }
    void places_data_by_record_type() {
        QFETCH(QByteArray, text);
        QFETCH(quint32, first);
        QFETCH(QByteArray, expected);
        const HexImage image = HexImage::parse(text);
        QCOMPARE(image.to_binary(first, first + quint32(expected.size()) - 1), expected);
    }

    void rejects_malformed_files_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");
        const QByteArray ok = rec(0, 0, "ok");
        // The good record in front shows that lines are counted from 1 and that the faulty one is
        // named.
        QTest::newRow("no colon") << ok + "0300020061626398\n" + END << "line 2: record does not start with ':'";
        QTest::newRow("odd length") << ":0300020061626398F\n" + END << "line 1: record has a bad length";
        QTest::newRow("too short") << ":00000001\n" + END << "line 1: record has a bad length";
        QTest::newRow("not hex") << ":03000200616263G8\n" + END
                                 << "line 1: record holds a character that is not a hex digit";
        // The checksum is wrong here too, so the row also fixes the order: the byte count is
        // checked first.
        QTest::newRow("count mismatch") << ":0400020061626397\n" + END
                                        << "line 1: byte count 4 does not match the record length";
        QTest::newRow("bad checksum") << ok + rec(0, 8, "zz") + ":0300020061626399\n" + END
                                      << "line 3: checksum mismatch";
        QTest::newRow("unknown type") << rec(6, 0, {}) + END << "line 1: unknown record type 06";
        QTest::newRow("short linear address")
            << rec(4, 0, "\x01") + END << "line 1: record type 04 must hold 2 bytes, not 1";
        QTest::newRow("end with data") << rec(1, 0, "x") << "line 1: record type 01 must hold 0 bytes, not 1";
        QTest::newRow("overlap") << rec(0, 0x10, "abcd") + rec(0, 0x12, "zz") + END
                                 << "line 2: data at 0x12 overlaps earlier data";
        // The record starts at 0x0F, which is free. The message names the first address already
        // taken, 0x10, not the start of the record.
        QTest::newRow("overlap from below")
            << rec(0, 0x10, "abcd") + rec(0, 0x0F, "zz") + END << "line 2: data at 0x10 overlaps earlier data";
        // A file whose records are all good is still refused without its end record, since it may
        // have been truncated.
        QTest::newRow("cut short") << ok << "no end-of-file record";
        QTest::newRow("empty") << QByteArray() << "no end-of-file record";
    }
    void rejects_malformed_files() {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        // Caught by hand because the message is compared as well as the exception type.
        try {
            HexImage::parse(text);
            QFAIL("parsed a malformed file");
        } catch (const HexError& e) {
            QCOMPARE(e.text(), message);
        }
    }

    void file_errors_name_the_file() {
        QTemporaryDir dir;
        const QString missing = dir.filePath("missing.hex");
        QVERIFY_THROWS_EXCEPTION(HexError, HexImage::read_file(missing));
        try {
            // An image without data can be written as fill bytes, so the missing folder is what
            // makes this fail. Only the start of the message is compared.
            HexImage::parse(END).write_binary(dir.filePath("no/such/folder/out.bin"), 0, 15);
            QFAIL("wrote into a missing folder");
        } catch (const HexError& e) {
            QVERIFY2(e.text().startsWith("cannot write " + dir.filePath("no/such/folder/out.bin")),
                     qPrintable(e.text()));
        }
    }

    void writes_an_inclusive_range() {
        QTemporaryDir dir;
        const QString path = dir.filePath("out.bin");
        // Addresses 1 to 4 give four bytes: fill, "A" at 2, "B" at 3, fill.
        HexImage::parse(rec(0, 2, "AB") + END).write_binary(path, 1, 4);
        QFile out(path);
        QVERIFY(out.open(QIODevice::ReadOnly));
        QCOMPARE(out.readAll(), QByteArray("\xFF"
                                           "AB\xFF",
                                           4));
    }

    // The encoder's output reads back to the same bytes, also across a 64 KiB boundary.
    void encode_round_trip_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<quint32>("offset");
        QTest::newRow("one byte at 0") << 1 << 0u;
        // 196609 is 3 * 65536 + 1, so the data crosses three 64 KiB boundaries and leaves a single
        // byte after the last.
        QTest::newRow("full blob at 0") << 196609 << 0u;
        // 0xFFF7 is 9 bytes below 0x10000, so 9 bytes lie before the boundary and 91 after it.
        QTest::newRow("odd start across a boundary") << 100 << 0xFFF7u;
    }
    void encode_round_trip() {
        QFETCH(int, size);
        QFETCH(quint32, offset);
        QByteArray data(size, Qt::Uninitialized);
        // The pattern runs through all 256 values before it repeats, so bytes shifted by a record
        // or swapped with a neighbour show up.
        for (int i = 0; i < size; ++i) data[i] = char((i * 7 + 3) & 0xFF);
        const QByteArray text = intel_hex::encode(data, offset);
        for (const QByteArray& line : text.trimmed().split('\n'))
            QVERIFY2(line.size() <= 1 + 2 * (5 + 16), line.constData());
        // The constant includes the newline, so the text must end with a complete line.
        QVERIFY(text.endsWith(END));
        QCOMPARE(HexImage::parse(text).to_binary(offset, offset + quint32(size) - 1), data);
    }
};

QTEST_GUILESS_MAIN(TestIntelHex)
#include "test_intel_hex.moc"
