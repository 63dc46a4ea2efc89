// The firmware version rules shared by the window, the fleet update and the check after an
// update: the same image again, an older image, and the one form a version is shown in.
#include "device/operations/firmware_version.h"
#include "device/operations/update_checks.h"

#include <QRegularExpression>
#include <QTest>

namespace {

// A header version from "1.2.3+45" (every header carries a build number, 0 when none was given).
FirmwareVersion header(const QString& text) {
    const QStringList parts = text.split(QRegularExpression("[.+]"));
    return FirmwareVersion::from_header(smp::ImageVersion{.major = quint8(parts.value(0).toUInt()),
                                                          .minor = quint8(parts.value(1).toUInt()),
                                                          .revision = quint16(parts.value(2).toUInt()),
                                                          .build = parts.value(3).toUInt()});
}

const QString HASH = QString(64, 'c');

}  // namespace

class TestUpdateChecks : public QObject {
    Q_OBJECT
private slots:
    // The image file's header version against the text the device lists for the image it runs.
    void file_against_device_data() {
        QTest::addColumn<QString>("file");    // header version, build included
        QTest::addColumn<QString>("device");  // as the device lists it
        QTest::addColumn<bool>("same");       // the version matches: with the same hash, the same image
        QTest::addColumn<bool>("older");      // the file would go back
        QTest::newRow("build written as a fourth number") << "1.2.3+45"
                                                          << "1.2.3.45" << true << false;
        QTest::newRow("build left out by the device") << "1.2.3+45"
                                                      << "1.2.3" << true << false;
        QTest::newRow("build in MCUboot's form") << "1.2.3+45"
                                                 << "1.2.3+45" << true << false;
        QTest::newRow("no build on either side") << "1.2.3+0"
                                                 << "1.2.3" << true << false;
        QTest::newRow("build 0 written out") << "2.0.1+0"
                                             << "2.0.1.0" << true << false;
        QTest::newRow("older build") << "1.2.3+45"
                                     << "1.2.3.46" << false << true;
        QTest::newRow("newer build") << "1.2.3+46"
                                     << "1.2.3.45" << false << false;
        QTest::newRow("build 0 under a device build") << "1.2.3+0"
                                                      << "1.2.3.45" << false << true;
        QTest::newRow("release decides before build") << "1.2.3+99"
                                                      << "1.2.4.1" << false << true;
        QTest::newRow("numbers, not text") << "1.9.0+0"
                                           << "1.10.0" << false << true;
        QTest::newRow("older major beats newer minor") << "1.99.99+0"
                                                       << "2.0.0" << false << true;
        QTest::newRow("newer release") << "2.0.1+0"
                                       << "2.0.0.7" << false << false;
        // Not a version: no rule fires.
        QTest::newRow("nothing reported") << "1.0.0+0"
                                          << "N/A" << false << false;
        QTest::newRow("empty") << "1.0.0+0"
                               << "" << false << false;
        QTest::newRow("trailing dot") << "1.2.3+0"
                                      << "1.2.3." << false << false;
        QTest::newRow("two parts") << "1.2.0+0"
                                   << "1.2" << false << false;
        QTest::newRow("surrounding blank") << "1.2.3+0"
                                           << " 1.2.3" << false << false;
        QTest::newRow("minor beyond the header's byte") << "1.2.3+0"
                                                        << "1.256.0" << false << false;
        QTest::newRow("build beyond 32 bits") << "1.2.3+0"
                                              << "1.2.3.4294967296" << false << false;
        QTest::newRow("digits of another script") << "1.2.3+0"
                                                  << "\u0661.\u0662.\u0663" << false << false;
    }
    void file_against_device() {
        QFETCH(QString, file);
        QFETCH(QString, device);
        QFETCH(bool, same);
        QFETCH(bool, older);
        const FirmwareVersion version = header(file);
        QCOMPARE(update_checks::firmware_matches_device(FwInfo{device, HASH}, version, HASH), same);
        QCOMPARE(update_checks::is_older_firmware(version, FwInfo{device, HASH}), older);
        // Seen from the device's side the order is the same: exactly one of same, older, newer.
        if (const auto reported = FirmwareVersion::parse(device)) {
            QCOMPARE(reported->matches(version), same);
            QCOMPARE(reported->is_older_than(version), !same && !older);
        }
    }

    void another_hash_is_another_image() {
        const FirmwareVersion version = header("1.2.3+45");
        QVERIFY(update_checks::firmware_matches_device(FwInfo{"1.2.3.45", HASH.toUpper()}, version, HASH));
        QVERIFY(!update_checks::firmware_matches_device(FwInfo{"1.2.3.45", QString(64, 'd')}, version, HASH));
        QVERIFY(!update_checks::firmware_matches_device(FwInfo{}, version, HASH));  // "N/A" until read
    }

    // One form wherever a version is shown, and it reads back as the same version.
    void display_form_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("device's fourth number") << "1.2.3.45"
                                                << "1.2.3+45";
        QTest::newRow("MCUboot's form") << "1.2.3+45"
                                        << "1.2.3+45";
        QTest::newRow("no build") << "1.2.3"
                                  << "1.2.3";
        QTest::newRow("build 0") << "2.0.1.0"
                                 << "2.0.1";
        QTest::newRow("leading zeros") << "01.02.003"
                                       << "1.2.3";
        QTest::newRow("not a version stays as it is") << "N/A"
                                                      << "N/A";
    }
    void display_form() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(display_version(text), shown);
        if (const auto version = FirmwareVersion::parse(text))
            QVERIFY(FirmwareVersion::parse(shown)->matches(*version));
    }

    void header_display_includes_its_build() {
        QCOMPARE(header("1.2.3+45").to_display(), QString("1.2.3+45"));
        QCOMPARE(header("1.2.3+0").to_display(), QString("1.2.3"));
        QCOMPARE(header("1.2.3+0").build(), std::optional<quint32>(0));  // known, not missing
    }
};

QTEST_APPLESS_MAIN(TestUpdateChecks)
#include "test_update_checks.moc"
