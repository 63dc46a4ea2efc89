// The fleet update's choice of a modem image for one tracker: the window's package resolution,
// delta starting-version check and compatibility table, with --modem-type where the window
// asks and --force where it asks to accept untested firmware.

#include "fleet_images.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// This zip is the one path used where it lies. Rows that name other files get placeholder files
// from file(). The fixtures directory macro is a string literal, joined to the rest of the path at
// compile time.
const QString PACKAGE = QStringLiteral(TW_FIXTURES_DIR "/modem/mfw_nrf9151-ntn_1.0.1.zip");
// Stays empty, so every row asks for a choice without a supported modem version being given.
const std::optional<UserFwFeatures::ModemVersion> NO_SUPPORTED;

}  // namespace

class TestFleetModemChoice : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

    // Creates the named file in the temporary directory with the same placeholder bytes whatever
    // its extension, so rows built this way differ only by file name. Opening for writing
    // truncates, so reusing a name in a later row does no harm. The files last as long as the test
    // object, which owns the directory.
    QString file(const QString& name) {
        const QString path = _dir.filePath(name);
        QFile f(path);
        if (f.open(QIODevice::WriteOnly)) f.write("modem image");
        return path;
    }

private slots:
    // An empty chosen value means a refusal is expected. If the refusal column is empty as well,
    // the row only demands that some text is given, not which.
    void choice_data() {
        QTest::addColumn<QString>("modem_fw");
        QTest::addColumn<QString>("modem_type");  // "" none
        QTest::addColumn<QString>("modem_version");
        QTest::addColumn<QString>("user_fw");
        QTest::addColumn<bool>("force");
        QTest::addColumn<QString>("chosen");   // "kind to_version", "" refused
        QTest::addColumn<QString>("refusal");  // the start of the refusal text
        const QString full = "mfw_nrf9151-ntn_1.0.5.cbor";
        const QString delta = "mfw_nrf9151-ntn_update_from_1.0.0_to_1.0.1.bin";
        // The device runs 1.0.0, where the delta starts, so both images would do and the delta
        // must win over the full one.
        QTest::newRow("package, delta and full fit: the delta") << PACKAGE << ""
                                                                << "nrf9151-ntn_1.0.0"
                                                                << "1.3.0" << false << "delta 1.0.1"
                                                                << "";
        QTest::newRow("package, --modem-type full") << PACKAGE << "full"
                                                    << "nrf9151-ntn_1.0.0"
                                                    << "1.3.0" << false << "full 1.0.1"
                                                    << "";
        // The device is already on 1.0.1, so a delta starting at 1.0.0 cannot apply. The full
        // image is still chosen, even though it leads to the version already installed.
        QTest::newRow("package, no delta from this version: the full image") << PACKAGE << ""
                                                                             << "nrf9151-ntn_1.0.1"
                                                                             << "1.3.0" << false << "full 1.0.1"
                                                                             << "";
        // Same device as in the row above, but the explicit kind rules out falling back to the
        // full image, so nothing is left to choose.
        QTest::newRow("package, --modem-type delta without a matching delta") << PACKAGE << "delta"
                                                                              << "nrf9151-ntn_1.0.1"
                                                                              << "1.3.0" << false << ""
                                                                              << "";
        // Differs from the first row in the device firmware, 1.2.0 instead of 1.3.0, and in force
        // being set. The refusal shows that force does not override the compatibility table.
        QTest::newRow("package, device firmware too old for the target") << PACKAGE << ""
                                                                         << "nrf9151-ntn_1.0.0"
                                                                         << "1.2.0" << true << ""
                                                                         << "";
        // "N/A" yields no version to compare with the 1.0.0 in the file name. The delta is
        // refused, and the text reports the version as unknown.
        QTest::newRow("single delta, device without modem version")
            << delta << ""
            << "N/A"
            << "1.3.0" << false << ""
            << "This delta update expects the device to currently be on modem firmware v1.0.0, but the device "
               "reports an unknown version.";
        QTest::newRow("single full image of an untested release") << full << ""
                                                                  << "nrf9151-ntn_1.0.1"
                                                                  << "1.3.0" << false << ""
                                                                  << "Modem firmware v1.0.5 has not been tested";
        // Same input as the row above except for force, which turns the refusal into an accepted
        // full image.
        QTest::newRow("untested release with --force") << full << ""
                                                       << "nrf9151-ntn_1.0.1"
                                                       << "1.3.0" << true << "full 1.0.5"
                                                       << "";
    }
    void choice() {
        QFETCH(QString, modem_fw);
        QFETCH(QString, modem_type);
        QFETCH(QString, modem_version);
        QFETCH(QString, user_fw);
        QFETCH(bool, force);
        QFETCH(QString, chosen);
        QFETCH(QString, refusal);
        fleet::FleetFiles files;
        // Other rows hold bare file names, which become real paths only here. The package row
        // already holds a full path and must not be overwritten with placeholder bytes.
        files.modem_fw = modem_fw == PACKAGE ? PACKAGE : file(modem_fw);
        // An empty column leaves the optional kind unset, which is how the rows express that
        // --modem-type was not given.
        if (!modem_type.isEmpty()) files.modem_type = modem_fw_kind_from_string(modem_type);
        const fleet::FleetImages images = fleet::FleetImages::load(files);

        const fleet::ModemChoice choice = images.choose_modem(modem_version, user_fw, NO_SUPPORTED, force);
        // Folds the result into one comparable string: a delta candidate leading to 1.0.1 gives
        // "delta 1.0.1", and no candidate gives "". A candidate without a target version would
        // give "delta " with a trailing space and so match no row.
        const QString got =
            choice.candidate ? to_string(choice.candidate->type) + " " + choice.candidate->to_version.value_or("") : "";
        QCOMPARE(got, chosen);
        // A choice carries either a candidate or a refusal text, not both and not neither.
        QCOMPARE(choice.refusal.isEmpty(), !chosen.isEmpty());
        // Only the start is compared, so the rest of the text may change. The full refusal is
        // printed on a mismatch.
        QVERIFY2(refusal.isEmpty() || choice.refusal.startsWith(refusal), qPrintable(choice.refusal));
        // Checked while images is still in scope, because the path has to be usable for as long as
        // the loaded images exist.
        if (choice.candidate) QVERIFY(QFileInfo(choice.candidate->path).isFile());
    }

    // These inputs are rejected by load() itself, before a device's versions come into play, so
    // one bad file ends the run rather than one tracker's update.
    void unusable_files_stop_the_run_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("modem_type");
        QTest::addColumn<QString>("error");
        QTest::newRow("bin not named like a delta") << "modem.bin"
                                                    << ""
                                                    << "The selected .bin file does not look";
        QTest::newRow("other extension") << "modem.hex"
                                         << ""
                                         << "a modem firmware file is a .zip";
        // The name alone marks this as a full image, so asking for a delta contradicts it.
        QTest::newRow("kind against --modem-type") << "mfw_nrf9151-ntn_1.0.5.cbor"
                                                   << "delta"
                                                   << "is a full modem image, not delta";
        // The extension is accepted but the content is the placeholder text, so the failure comes
        // from reading the archive.
        QTest::newRow("not a zip") << "broken.zip"
                                   << ""
                                   << "Could not read the selected modem firmware file:";
    }
    void unusable_files_stop_the_run() {
        QFETCH(QString, name);
        QFETCH(QString, modem_type);
        QFETCH(QString, error);
        fleet::FleetFiles files;
        files.modem_fw = file(name);
        if (!modem_type.isEmpty()) files.modem_type = modem_fw_kind_from_string(modem_type);
        try {
            fleet::FleetImages::load(files);
            // Reached only if load() accepts the file. QFAIL records the failure and returns, so
            // the handler below cannot mistake it for the expected error.
            QFAIL("loaded");
        } catch (const fleet::InputError& e) {
            // The expected text may stand anywhere in the message, unlike the refusals in
            // choice(), which are compared from the start.
            QVERIFY2(QString::fromUtf8(e.what()).contains(error), e.what());
        }
    }
};

QTEST_GUILESS_MAIN(TestFleetModemChoice)
#include "test_fleet_modem_choice.moc"
