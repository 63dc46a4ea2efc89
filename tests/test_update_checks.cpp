// The firmware version order that decides whether an image is a downgrade.
#include "device/update_checks.h"

#include <QTest>

// The answer is true only when both versions can be read and the candidate is the lower one.
// Whatever can't be compared gives false, so an unknown version is never reported as a downgrade.
class TestUpdateChecks : public QObject {
    Q_OBJECT
private slots:
    void older_firmware_data() {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<QString>("running");
        QTest::addColumn<bool>("older");
        QTest::newRow("older revision") << "1.2.3"
                                        << "1.2.4" << true;
        // As text "1.9.0" would sort after "1.10.0"; as numbers 9 is below 10.
        QTest::newRow("numbers, not text") << "1.9.0"
                                           << "1.10.0" << true;
        QTest::newRow("older major beats newer minor") << "1.99.99"
                                                       << "2.0.0" << true;
        QTest::newRow("newer") << "2.0.1"
                               << "2.0.0" << false;
        QTest::newRow("equal") << "2.0.0"
                               << "2.0.0" << false;
        // The build may follow a plus sign or a dot, and the two forms compare with each other: 4
        // is below 5.
        QTest::newRow("older build, both known") << "1.2.3+4"
                                                 << "1.2.3.5" << true;
        QTest::newRow("newer build") << "1.2.3.6"
                                     << "1.2.3+5" << false;
        // A build missing on one side isn't taken as 0, which would make the candidate older; the
        // releases are equal, so it isn't.
        QTest::newRow("build known on one side only") << "1.2.3"
                                                      << "1.2.3+5" << false;
        QTest::newRow("release decides before build") << "1.2.3+9"
                                                      << "1.2.4" << true;
        QTest::newRow("unknown running") << "1.0.0"
                                         << "N/A" << false;
        QTest::newRow("empty running") << "1.0.0"
                                       << "" << false;
        QTest::newRow("not a version") << "app"
                                       << "2.0.0" << false;
        // Three parts are required. Although 1 is below 2, "1.2" isn't compared at all.
        QTest::newRow("two parts only") << "1.2"
                                        << "2.0.0" << false;
        // Blanks and the line end are trimmed from both sides before parsing.
        QTest::newRow("surrounding blanks") << " 1.0.0 "
                                            << "2.0.0\n"
                                            << true;
    }
    void older_firmware() {
        QFETCH(QString, candidate);
        QFETCH(QString, running);
        QFETCH(bool, older);
        QCOMPARE(update_checks::is_older_firmware(candidate, running), older);
    }
};

QTEST_APPLESS_MAIN(TestUpdateChecks)
#include "test_update_checks.moc"
