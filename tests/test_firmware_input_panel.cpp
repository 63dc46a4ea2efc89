// The firmware input panel: inspection of the chosen file through its own worker, stale
// results, the check box, settings, the browse dialog and the worker's restart.
#include "device/workers/file_info_worker.h"
#include "gui/firmware_input_panel.h"
#include "support/logging.h"
#include "ui_firmware_input_panel.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

// TW_FIXTURES_DIR is joined to "/images/" by the preprocessor, so it must be defined as a string
// literal.
QString fixture(const QString& name) { return QStringLiteral(TW_FIXTURES_DIR "/images/") + name; }

// Scans the manifest's "images" array for the first entry whose "file" matches. An unreadable
// manifest and an unlisted file both give an empty string, so a caller has to reject an empty hash
// before comparing with it.
QString manifest_hash(const QString& file) {
    QFile f(fixture("manifest.json"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const QJsonValue& image : QJsonDocument::fromJson(f.readAll()).object().value("images").toArray())
        if (image["file"].toString() == file) return image["sha256_hash_tlv"].toString();
    return {};
}

// Runs `action` on the open file dialog once its event loop runs.
void when_file_dialog(std::function<void(QFileDialog&)> action) {
    // The zero timer fires as soon as an event loop runs. If the active modal widget is not yet a
    // file dialog, the helper arms itself again, so it must be called before the click that opens
    // the dialog: that click does not return until the dialog closes. Whatever the action captures
    // by reference has to live until then.
    QTimer::singleShot(0, [action] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) action(*dialog);
        else when_file_dialog(action);
    });
}

// Keeps the emissions in order, so comparing the whole list checks their number and sequence as
// well as their values.
QList<bool> validations(const QSignalSpy& spy) {
    QList<bool> values;
    for (const QList<QVariant>& args : spy) values << args.at(0).toBool();
    return values;
}

}  // namespace

class TestFirmwareInputPanel : public QObject {
    Q_OBJECT

    QStringList _log;

private slots:
    void initTestCase() {
        // The sink captures this object, so cleanupTestCase has to remove it before the object is
        // destroyed.
        tw::logging::set_sink([this](const QString& line) { _log << line; });
    }
    void cleanupTestCase() { tw::logging::set_sink(nullptr); }
    void init() { _log.clear(); }

    void new_panel_shows_skip_and_rejects_the_empty_path() {
        FirmwareInputPanel panel;
        QVERIFY(panel.ui()->groupBoxCurrent->isEnabled());  // unticked: the device's version reads as text
        QSignalSpy validated(&panel, &FirmwareInputPanel::fw_validated);
        QVERIFY(!panel.isChecked());
        QVERIFY(!panel.ui()->labelSkip->isHidden());
        // What the device runs shows before the box is ticked, in the one form of a version.
        QVERIFY(!panel.ui()->groupBoxCurrent->isHidden());
        QVERIFY(panel.ui()->groupBoxNew->isHidden());
        // The spy is attached after the constructor has run, yet it still sees the first result,
        // because that result is delivered once the event loop runs here.
        QVERIFY(validated.wait(5000));
        QCOMPARE(validations(validated), QList<bool>{false});
        QCOMPARE(panel.versionNew(), QString("N/A"));
        QCOMPARE(panel.hashNew(), QString("N/A"));
        QCOMPARE(panel.versionCurrent(), QString("N/A"));
        QCOMPARE(panel.fileProblem(), QString("No file chosen"));
        QVERIFY(panel.ui()->labelFileProblem->isHidden());  // the empty field says it
        panel.setVersionCurrent("1.2.3.45");
        // The setter normalises the text: a fourth dotted number becomes the build number after a
        // plus sign.
        QCOMPARE(panel.versionCurrent(), QString("1.2.3+45"));
    }

    void chosen_file_is_inspected_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<QString>("problem");  // the start of the reason shown under the file
        QTest::newRow("image with build number")
            << "app_1.2.3+45.bin" << true << "1.2.3+45" << manifest_hash("app_1.2.3+45.bin") << QString();
        // An empty version tells the test to skip the version comparison, so this row rests on the
        // hash. The hash is compared as full text, so a lost leading zero would show.
        QTest::newRow("hash with zero first byte") << "app_hash_zero_first_byte.bin" << true << QString()
                                                   << manifest_hash("app_hash_zero_first_byte.bin") << QString();
        QTest::newRow("not an image") << "bad_magic.bin" << false << "N/A"
                                      << "N/A"
                                      << "Not an MCUboot image: wrong magic";
        QTest::newRow("truncated TLV area") << "bad_tlv_truncated.bin" << false << "N/A"
                                            << "N/A"
                                            << "Image truncated: the TLV area";
        QTest::newRow("missing file") << "no_such_file.bin" << false << "N/A"
                                      << "N/A"
                                      << "Cannot read image file";
    }
    void chosen_file_is_inspected() {
        QFETCH(QString, file);
        QFETCH(bool, valid);
        QFETCH(QString, version);
        QFETCH(QString, hash);
        FirmwareInputPanel panel;
        QSignalSpy validated(&panel, &FirmwareInputPanel::fw_validated);
        // The result for the empty path has to be consumed and cleared first, or the next wait
        // could end on it instead of on the chosen file.
        QVERIFY(validated.wait(5000));  // the empty path at construction
        validated.clear();
        // A valid image first, so that a failing file must put the labels back to "N/A".
        panel.setNewFwPath(fixture("app_1.0.0.bin"));
        QVERIFY(validated.wait(5000));
        QCOMPARE(panel.versionNew(), QString("1.0.0"));
        validated.clear();

        panel.setNewFwPath(fixture(file));
        QVERIFY(validated.wait(5000));
        // With the box unticked, one new path gives one emission; a second one, even with the same
        // value, would fail here.
        QCOMPARE(validations(validated), QList<bool>{valid});
        if (!version.isEmpty()) QCOMPARE(panel.versionNew(), version);
        // Guards against a missing manifest entry: without it, an empty expected hash could match
        // an empty label.
        QVERIFY(!hash.isEmpty());
        QCOMPARE(panel.hashNew(), hash);
        QCOMPARE(panel.newFwPath(), fixture(file));
        QFETCH(QString, problem);
        QLabel* shown = panel.ui()->labelFileProblem;
        if (problem.isEmpty()) {
            QCOMPARE(panel.fileProblem(), QString());
            QVERIFY(shown->isHidden());
        } else {
            // The rows hold just the start of the reason, so its wording may continue with
            // details. The label, however, must show the full text.
            QVERIFY2(panel.fileProblem().startsWith(problem), qPrintable(panel.fileProblem()));
            QCOMPARE(shown->text(), panel.fileProblem());
            QVERIFY(!shown->isHidden());
        }
    }

    // Each intermediate text is inspected, but only the result for the text in the field when
    // it arrives is applied.
    void typing_applies_only_the_result_for_the_current_text() {
        FirmwareInputPanel panel;
        QSignalSpy results(panel.file_info_worker(), &FileInfoWorker::path_info);
        QSignalSpy validated(&panel, &FirmwareInputPanel::fw_validated);
        // Lets the inspection of the empty path finish first, so that the counts below cover the
        // typed texts alone.
        QTRY_COMPARE_WITH_TIMEOUT(results.count(), 1, 5000);
        results.clear();
        validated.clear();

        const QString path = fixture("app_1.1.0.bin");
        // Cutting three characters leaves a text ending in "app_1.1.0."; the loop then adds "b",
        // "i" and "n". With the prefix itself that makes four texts, hence the four expected
        // results.
        const QString prefix = path.left(path.size() - 3);  // typing starts from a prefix
        panel.setNewFwPath(prefix);
        // No event loop runs between these edits, so the field already holds the full path when
        // the first result is handled. That makes the three shorter texts stale on arrival.
        for (qsizetype n = prefix.size() + 1; n <= path.size(); ++n) panel.ui()->lineEditFwFile->setText(path.left(n));
        QTRY_COMPARE_WITH_TIMEOUT(results.count(), 4, 5000);
        // Leaves time for an unwanted fifth result to turn up before the count is checked again.
        QTest::qWait(50);
        QCOMPARE(results.count(), 4);
        QStringList inspected;
        for (const auto& args : results) inspected << args.at(0).value<ImageFileInfo>().path;
        QCOMPARE(inspected, (QStringList{prefix, path.left(path.size() - 2), path.left(path.size() - 1), path}));
        // Four results but one emission: those for the three shorter texts were dropped without
        // even reporting false.
        QCOMPARE(validations(validated), QList<bool>{true});
        QCOMPARE(panel.versionNew(), QString("1.1.0"));

        // A late result for an earlier text is dropped even when it reports a valid image.
        validated.clear();
        panel.ui()->lineEditFwFile->setText(fixture("bad_magic.bin"));
        QVERIFY(validated.wait(5000));
        // Sent by hand through the worker's signal, with a path that differs from the field, which
        // now holds bad_magic.bin. Had it been applied, the version would read 9.9.9 and a true
        // would follow the false.
        emit panel.file_info_worker()->path_info(ImageFileInfo{
            .path = path, .ok = true, .version = FirmwareVersion::parse("9.9.9"), .hash = "00", .reason = {}});
        QCOMPARE(panel.versionNew(), QString("N/A"));
        QCOMPARE(validations(validated), QList<bool>{false});
    }

    void toggling_revalidates_the_current_file() {
        FirmwareInputPanel panel;
        QSignalSpy validated(&panel, &FirmwareInputPanel::fw_validated);
        panel.setNewFwPath(fixture("app_1.3.0.bin"));
        // Waits for the latest value rather than for a number of emissions, so an earlier false
        // does not upset the test.
        QTRY_VERIFY_WITH_TIMEOUT(validations(validated).endsWith(true), 5000);
        validated.clear();

        panel.setChecked(true);
        // Checked without running the event loop: ticking must withdraw the old approval within
        // the call itself, so nothing can act on it while the file is inspected again.
        QCOMPARE(validations(validated), QList<bool>{false});  // at once, before the new result
        QVERIFY(panel.ui()->labelSkip->isHidden());
        QVERIFY(!panel.ui()->groupBoxNew->isHidden());
        QVERIFY(validated.wait(5000));
        QCOMPARE(validations(validated), (QList<bool>{false, true}));

        // The same state again: the box reports no toggle, so nothing is emitted or queued.
        validated.clear();
        QSignalSpy results(panel.file_info_worker(), &FileInfoWorker::path_info);
        panel.setChecked(true);
        // Absence can only be shown by waiting: 300 ms gives an inspection queued by mistake time
        // to report.
        QTest::qWait(300);
        QCOMPARE(validated.count(), 0);
        QCOMPARE(results.count(), 0);

        panel.setChecked(false);
        QVERIFY(!panel.ui()->labelSkip->isHidden());
        QVERIFY(!panel.ui()->groupBoxCurrent->isHidden());
        // The device's version stays readable; only the choice of a file is greyed.
        QVERIFY(panel.ui()->groupBoxCurrent->isEnabled());
        QVERIFY(!panel.ui()->lineEditFwFile->isEnabled());
        // The default of true makes a missing emission fail the comparison instead of passing as
        // false.
        QCOMPARE(validations(validated).value(0, true), false);
    }

    void settings_round_trip_per_image() {
        QTemporaryDir dir;
        QSettings settings(dir.filePath("panel.ini"), QSettings::IniFormat);
        FirmwareInputPanel user;
        FirmwareInputPanel ble;
        user.load_settings(settings, UpdateableFw::UserFw);
        // The INI file is still empty here, so this checks the defaults for absent keys: unticked
        // and no path.
        QVERIFY(!user.isChecked());
        QCOMPARE(user.newFwPath(), QString());

        user.setChecked(true);
        // Neither path has to exist: the text of the field is saved without waiting for an
        // inspection or its outcome.
        user.setNewFwPath("/some/user.bin");
        ble.setNewFwPath("/some/ble.bin");
        user.write_settings(settings, UpdateableFw::UserFw);
        ble.write_settings(settings, UpdateableFw::BleFw);
        // The image's number is part of the key, 0 for UserFw and 1 for BleFw, which lets both
        // panels share one settings file. Renumbering the images would make saved settings load
        // into the wrong panel.
        QCOMPARE(settings.value("fw_input_0_checked").toBool(), true);
        QCOMPARE(settings.value("fw_input_0_path").toString(), QString("/some/user.bin"));
        QCOMPARE(settings.value("fw_input_1_checked").toBool(), false);
        // The path is stored although this panel was never ticked, so an unticked panel does not
        // lose its file.
        QCOMPARE(settings.value("fw_input_1_path").toString(), QString("/some/ble.bin"));

        FirmwareInputPanel restored;
        restored.load_settings(settings, UpdateableFw::UserFw);
        QVERIFY(restored.isChecked());
        // Loading a ticked state must also update the visible parts, as a click on the box would.
        QVERIFY(!restored.ui()->groupBoxNew->isHidden());
        QCOMPARE(restored.newFwPath(), QString("/some/user.bin"));
    }

    void cancelled_browse_keeps_the_file_and_forgets_the_folder() {
        FirmwareInputPanel panel;
        panel.setLastBrowsedPath(QStringLiteral(TW_FIXTURES_DIR));
        panel.setFindFileTitle("Pick one");
        panel.setChecked(true);  // an unchecked box disables its contents
        QString title;
        // Has to be armed before the click below, which blocks while the dialog is open. The title
        // is read before the dialog is rejected.
        when_file_dialog([&title](QFileDialog& dialog) {
            title = dialog.windowTitle();
            dialog.reject();
        });
        panel.ui()->btnBrowseFwFile->click();
        QCOMPARE(title, QString("Pick one"));
        QCOMPARE(panel.newFwPath(), QString());
        // The folder set above is gone after the cancel, so an empty path replaces the remembered
        // one.
        QCOMPARE(panel.lastBrowsedPath(), QString());
    }

    void stopped_worker_is_not_replaced() {
        FirmwareInputPanel panel;
        FileInfoWorker* worker = panel.file_info_worker();
        QVERIFY(worker->isRunning());
        // A deliberate stop ends the thread just as a crash would, so the panel must tell the two
        // apart when the finished report arrives.
        panel.stop_workers();
        QVERIFY(worker->wait(5000));
        QTest::qWait(100);  // the finished report has been handled
        // The same pointer as before the stop shows that no new worker took its place.
        QCOMPARE(panel.file_info_worker(), worker);
        QVERIFY(!_log.contains("DEBUG:FirmwareInputPanel:worker crashed - rebooting"));
    }
};

// The panels are widgets and need a QApplication, which this macro creates.
QTEST_MAIN(TestFirmwareInputPanel)
#include "test_firmware_input_panel.moc"
