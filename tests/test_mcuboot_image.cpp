// The MCUboot image reader against real images and their manifest.

#include "smp/mcuboot_image.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using namespace smp;

namespace {

// The folder comes from the build as a string literal and is joined to "/images/" by the compiler.
// The slash at the end lets file names be appended directly.
const QString IMAGES = QStringLiteral(TW_FIXTURES_DIR "/images/");

// An unreadable manifest gives an empty object. The count check in negative_fixtures_data() then
// fails, with 0 entries against the 7 expected.
QJsonObject manifest() {
    QFile f(IMAGES + "manifest.json");
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

QByteArray read(const QString& name) {
    QFile f(IMAGES + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes into bytes that must already exist. For 0x6907 big-endian gives 69 07 and little-endian
// 07 69.
void put16(QByteArray& b, qsizetype at, quint16 v, bool be) {
    b[at] = char(be ? v >> 8 : v & 0xff);
    b[at + 1] = char(be ? v & 0xff : v >> 8);
}
void put32(QByteArray& b, qsizetype at, quint32 v, bool be) {
    // The shift picks the byte for each position: big-endian starts with 24 and ends with 0,
    // little-endian the other way round. 0x96f3b83d is stored little-endian as 3d b8 f3 96.
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * (be ? 3 - i : i))) & 0xff);
}

// A small image built here, for the forms no fixture has (big-endian, SHA-256 in odd places).
// A protected security-counter TLV in the image's byte order.
QByteArray sec_cnt_tlv(bool be) {
    // Two bytes of type, two of length, then the four-byte value 7. In little-endian order that is
    // 50 00 04 00 07 00 00 00.
    QByteArray t(8, '\0');
    put16(t, 0, 0x50, be);
    put16(t, 2, 4, be);
    put32(t, 4, 7, be);
    return t;
}

// Builds header, body, optional protected area and unprotected area in that order, with each
// number in the chosen byte order. A plain image has 32 + 64 + 47 = 143 bytes. With with_sha false
// the hash entry is left out, but the lengths still agree.
QByteArray make_image(bool be, const QByteArray& protected_tlvs = {}, bool with_sha = true) {
    const int hdr = 32, body = 64;
    QByteArray b(hdr + body, '\0');
    put32(b, 0, 0x96f3b83d, be);
    put16(b, 8, hdr, be);
    // The size includes the area's own four-byte header: 8 bytes of entries are recorded as 12.
    // Zero says that there is no protected area.
    put16(b, 10, protected_tlvs.isEmpty() ? 0 : quint16(protected_tlvs.size() + 4), be);
    put32(b, 12, body, be);
    // The version becomes 3.14.1592+65358. The last two parts need more than one byte, so reading
    // them in the wrong byte order gives other numbers.
    b[20] = 3;
    b[21] = 14;
    put16(b, 22, 1592, be);
    put32(b, 24, 65358, be);
    for (int i = hdr; i < hdr + body; ++i) b[i] = char(i);
    if (!protected_tlvs.isEmpty()) {
        // The protected area repeats the size given in the image header. The two must agree, which
        // structural_faults() breaks on purpose.
        QByteArray info(4, '\0');
        put16(info, 0, 0x6908, be);
        put16(info, 2, quint16(protected_tlvs.size() + 4), be);
        b += info + protected_tlvs;
    }
    // The hash has to be taken at this point: after the protected area, which it covers, and
    // before the unprotected area, which holds the hash itself.
    const QByteArray sha = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    // A reader that expects the hash as the first entry fails on this one. It has to step over it
    // by its length, 4 + 3 = 7 bytes.
    QByteArray other_tlv(4 + 3, 'x');  // a TLV of another type before the hash
    put16(other_tlv, 0, 0x22, be);
    put16(other_tlv, 2, 3, be);
    QByteArray sha_tlv(4, '\0');
    put16(sha_tlv, 0, 0x10, be);
    put16(sha_tlv, 2, 32, be);
    sha_tlv += sha;
    const QByteArray entries = other_tlv + (with_sha ? sha_tlv : QByteArray());
    QByteArray info(4, '\0');
    put16(info, 0, 0x6907, be);
    // The length counts the area's header too: 7 + 36 + 4 = 47 with the hash entry, 11 without it.
    put16(info, 2, quint16(entries.size() + 4), be);
    return b + info + entries;
}

}  // namespace

// The reader is checked from two sides. Fixture files are compared with the values their manifest
// lists, and images built in memory cover forms and faults that can be set up by changing single
// fields. Refusals are expected as McubootImageError, in several tests with the text that names
// the cause.
class TestMcubootImage : public QObject {
    Q_OBJECT

private slots:
    // Each .bin entry of the manifest becomes a row, so a new fixture is tested once it is listed
    // there.
    void manifest_images_data() {
        QTest::addColumn<QJsonObject>("entry");
        const QJsonArray images = manifest()["images"].toArray();
        for (const QJsonValue& v : images) {
            const QString file = v["file"].toString();
            if (!file.endsWith(".bin")) continue;  // the .hex is not a plain image file
            QTest::newRow(qPrintable(file)) << v.toObject();
        }
    }
    void manifest_images() {
        QFETCH(QJsonObject, entry);
        const McubootImage image = McubootImage::load(IMAGES + entry["file"].toString());
        const QJsonObject v = entry["version"].toObject();
        QCOMPARE(int(image.version().major), v["major"].toInt());
        QCOMPARE(int(image.version().minor), v["minor"].toInt());
        QCOMPARE(int(image.version().revision), v["revision"].toInt());
        // The build number is a 32-bit unsigned value and may not fit an int, so it is compared as
        // 64 bits. The image size is treated the same way.
        QCOMPARE(qint64(image.version().build), v["build"].toInteger());
        QCOMPARE(image.version().to_string_with_build(), entry["version_string"].toString());
        QCOMPARE(image.sha256_hex(), entry["sha256_hash_tlv"].toString());  // leading zeros kept
        QCOMPARE(image.sha256().size(), 32);
        QCOMPARE(int(image.header().hdr_size), entry["hdr_size"].toInt());
        QCOMPARE(int(image.header().protected_tlv_size), entry["protected_tlv_size"].toInt());
        QCOMPARE(qint64(image.header().img_size), entry["img_size"].toInteger());
        QCOMPARE(entry["endian"].toString(), QStringLiteral("little"));
    }

    // to_string() drops the build from 1.2.3+45. The longer form shows no "+" part for an image
    // such as 0.9.0.
    void version_text_leaves_the_build_out() {
        const McubootImage image = McubootImage::load(IMAGES + "app_1.2.3+45.bin");
        QCOMPARE(image.version().to_string(), QStringLiteral("1.2.3"));
        QCOMPARE(McubootImage::load(IMAGES + "app_0.9.0.bin").version().to_string_with_build(),
                 QStringLiteral("0.9.0"));
    }

    // Both ways in must give the same result. The fixture with protected TLVs is used because its
    // hash also covers that area.
    void from_bytes_equals_load() {
        const McubootImage a = McubootImage::from_bytes(read("app_protected_tlvs.bin"));
        QCOMPARE(a.sha256_hex(), McubootImage::load(IMAGES + "app_protected_tlvs.bin").sha256_hex());
    }

    void negative_fixtures_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("text_part");
        // Maps each broken file to a part of the message it must cause, so a file refused for the
        // wrong reason fails as well.
        const QMap<QString, QString> expected{
            {"bad_empty.bin", "shorter than an image header"},
            {"bad_short_16_bytes.bin", "shorter than an image header"},
            {"bad_header_only.bin", "truncated"},
            {"bad_magic.bin", "wrong magic"},
            {"bad_tlv_cut_off.bin", "before the TLV area"},
            {"bad_tlv_truncated.bin", "past the end"},
            {"bad_hash_mismatch.bin", "does not match"},
        };
        const QJsonArray bad = manifest()["non_images"].toArray();
        QCOMPARE(bad.size(), expected.size());  // every negative fixture has its expected text here
        for (const QJsonValue& v : bad) {
            const QString file = v["file"].toString();
            // A file missing from the map gets "?", which then has to be found in the message. An
            // empty text would not do, since every string contains it.
            QTest::newRow(qPrintable(file)) << file << expected.value(file, "?");
        }
    }
    void negative_fixtures() {
        QFETCH(QString, file);
        QFETCH(QString, text_part);
        try {
            // The QFAIL after this line is reached when no exception was thrown. An exception of
            // another type is not caught here and fails the test too.
            McubootImage::load(IMAGES + file);
            QFAIL("the file must be refused");
        } catch (const McubootImageError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(text_part), e.what());
        }
    }

    // A path that can't be read as a file, be it missing, a folder or empty, must end in the
    // reader's own exception type, so callers have one type to catch.
    void missing_file_and_folder() {
        QTemporaryDir dir;
        QVERIFY_THROWS_EXCEPTION(McubootImageError, McubootImage::load(dir.path() + "/none.bin"));
        QVERIFY_THROWS_EXCEPTION(McubootImageError, McubootImage::load(dir.path()));
        QVERIFY_THROWS_EXCEPTION(McubootImageError, McubootImage::load(QString()));
    }

    void built_forms_data() {
        QTest::addColumn<bool>("with_protected");
        QTest::newRow("plain") << false;
        QTest::newRow("with protected TLVs") << true;
    }
    void built_forms() {
        QFETCH(bool, with_protected);
        const QByteArray protected_tlvs = with_protected ? sec_cnt_tlv(false) : QByteArray();
        const QByteArray bytes = make_image(false, protected_tlvs);
        const McubootImage image = McubootImage::from_bytes(bytes);
        QCOMPARE(image.version().to_string_with_build(), QStringLiteral("3.14.1592+65358"));
        // The hash covers header, body and protected TLVs, and nothing after them.
        const qsizetype covered = 32 + 64 + (protected_tlvs.isEmpty() ? 0 : protected_tlvs.size() + 4);
        // The covered length is 32 + 64 = 96 bytes for the plain image, and 96 + 8 + 4 = 108 with
        // the protected TLVs and their area header.
        QCOMPARE(image.sha256(), QCryptographicHash::hash(bytes.first(covered), QCryptographicHash::Sha256));
        // Trailing bytes after the TLVs (padded images) are fine.
        QCOMPARE(McubootImage::from_bytes(bytes + QByteArray(100, '\xff')).sha256(), image.sha256());
    }

    void big_endian_image_is_refused_for_its_byte_order() {
        // Consistent in itself (TLVs in the same order, hash right): the byte order is the cause.
        for (const bool with_protected : {false, true}) {
            try {
                // The TLV passed in is built in the same byte order as the image. With mixed
                // orders the refusal could come from a damaged TLV area instead.
                McubootImage::from_bytes(make_image(true, with_protected ? sec_cnt_tlv(true) : QByteArray()));
                QFAIL("a big-endian image must be refused");
            } catch (const McubootImageError& e) {
                // The whole message is compared, not a part of it, so a refusal for another cause
                // can't pass.
                QCOMPARE(QString::fromUtf8(e.what()),
                         QStringLiteral("Not a usable MCUboot image: its header is big-endian, and the device "
                                        "boots little-endian images only"));
            }
        }
    }

    void structural_faults() {
        // The areas and lengths are consistent, and the one thing missing is the hash entry.
        QByteArray no_sha = make_image(false, {}, false);
        try {
            McubootImage::from_bytes(no_sha);
            QFAIL("an image without SHA-256 TLV must be refused");
        } catch (const McubootImageError& e) {
            QVERIFY(QString::fromUtf8(e.what()).contains("no SHA-256 TLV"));
        }
        // A protected area whose length disagrees with the header's.
        QByteArray prot = make_image(false, QByteArray(8, '\0'));
        // The header now says 8 while the protected area itself still says 12, its 8 bytes of
        // entries plus 4.
        put16(prot, 10, 8, false);
        QVERIFY_THROWS_EXCEPTION(McubootImageError, McubootImage::from_bytes(prot));
        // A TLV area that claims more than the file holds.
        QByteArray long_area = make_image(false);
        // Offset 98 is the length field of the TLV area, which starts at 96. It held 47, exactly
        // what is left of the 143 bytes, and now claims 500.
        put16(long_area, 32 + 64 + 2, 500, false);
        QVERIFY_THROWS_EXCEPTION(McubootImageError, McubootImage::from_bytes(long_area));
        // A header size that points past the end.
        QByteArray big_header = make_image(false);
        // 0xfff0 is 65520, far beyond the 143 bytes of the image, so the reader must check the
        // size before using it as an offset.
        put16(big_header, 8, 0xfff0, false);
        QVERIFY_THROWS_EXCEPTION(McubootImageError, McubootImage::from_bytes(big_header));
    }
};

// The tests work on bytes and files alone, so a main without a GUI application is enough and no
// display is needed.
QTEST_GUILESS_MAIN(TestMcubootImage)
#include "test_mcuboot_image.moc"
