// The main window's modem firmware flow: what a named package or image becomes (selection,
// label, boxes), the unpacked files' life, the compatibility check before the update starts,
// and the end of an update. Device reports are emitted by the test on the window's device
// manager; the last test runs a full update against the virtual tracker.
#include "device/workers/device_mgr_worker.h"
#include "device/workers/modem_fw_file_worker.h"
#include "gui/common_dialogs.h"
#include "gui/main_window.h"
#include "gui/modem_fw_flow.h"
#include "gui/progress_dialog.h"
#include "main_window_test_support.h"
#include "support/clock.h"
#include "support/log_capture.h"
#include "support/scripted_responder.h"
#include "support/sim_process.h"
#include "support/window_test_main.h"
#include "ui_main_window.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <zip.h>

namespace {

// The version shown and checked in these tests comes from names like this one, not from content:
// the files hold a few arbitrary bytes, yet 1.0.1 is expected from them. A name without a version,
// such as modem.cbor, yields none.
const QString FULL_101 = QStringLiteral("mfw_nrf9151-ntn_1.0.1.cbor");
const QString DELTA_100_101 = QStringLiteral("mfw_nrf9151-ntn_update_from_1.0.0_to_1.0.1.bin");
// The sign between the two versions of a delta in labels and buttons, so a delta reads as 1.0.0,
// arrow, 1.0.1.
const QString ARROW = QString(QChar(0x2192));

// Compared word for word with the box that appears when both a full image and a matching delta are
// at hand.
const QString CHOICE_TEXT = QStringLiteral(
    "Both a full modem firmware image and a compatible delta update were found in the selected package.\n\n"
    "The delta update is much faster (a few minutes) than the full update (which can take upwards of 20 "
    "minutes).\n\nWhich would you like to use?");

// Creates the parent folders first, because the tests give files a subfolder of their own. The
// file is closed when this returns, so its content is on disk before the path is named in the
// window.
void write_file(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(data);
}

// A package holding each named member with a few bytes of content.
void write_zip(const QString& path, const QStringList& members) {
    // Receives libzip's error code if the archive cannot be opened. An archive already at the path
    // is replaced, not added to.
    int code = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    QVERIFY(archive);
    QList<QByteArray> keep;  // the buffers must live until zip_close
    for (const QString& member : members) {
        // Growing the list may move the QByteArray objects but not their heap data, so the
        // pointers handed to libzip for earlier members stay valid.
        keep.append(member.toUtf8() + " contents");
        // The final 0 leaves the buffer's ownership here: libzip only reads it and does not free
        // it.
        zip_source_t* source = zip_source_buffer(archive, keep.last().constData(), zip_uint64_t(keep.last().size()), 0);
        QVERIFY(source);
        // A successful add returns the member's index, so 0 is the first member and not an error,
        // and passes ownership of the source to the archive. Slashes in a member name put it in a
        // subfolder of the package.
        QVERIFY(zip_file_add(archive, member.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8) >= 0);
    }
    // The archive is written only here. Until the close succeeds there is no finished package to
    // inspect.
    QVERIFY(zip_close(archive) == 0);
}

// Unpacked packages live in the temporary folder, which this test points at a folder of its own.
QStringList unpacked_dirs() {
    // Lists the disk anew on each call, so the tests can count folders before and after a step:
    // one while a package is selected, none once its selection is gone.
    return QDir(QDir::tempPath()).entryList({QStringLiteral("modem_fw_*")}, QDir::Dirs | QDir::NoDotAndDotDot);
}

// The inspection results, collected on the test's thread. Connected after the flow, so when a
// result lands here the flow has already handled it.
class InspectionLog : public QObject {
public:
    // The log is the connection's context object. Tests create it as a local while the worker
    // lives on, so its destruction must end the connection. It also brings results emitted on
    // another thread over to the log's own thread.
    explicit InspectionLog(ModemFwFileWorker* worker) {
        QObject::connect(worker, &ModemFwFileWorker::file_info, this,
                         [this](const ModemFwFileInfo& info) { paths << info.path; });
    }
    // The path of each result, in order of arrival. It comes without the blanks typed around it,
    // so callers compare it with trimmed text.
    QStringList paths;
};

}  // namespace

// Each test function and each data row gets a fresh window, responder and log from init, while the
// folder of input files lasts for the whole run. Tests drive the window through its widgets, play
// the device by emitting reports, and then compare the flow's selection, the boxes shown and the
// folders on disk.
class TestMainWindowModem : public QObject {
    Q_OBJECT

    QTemporaryDir _files;  // packages and images the tests name
    // Exists from init to cleanup. The last test replaces it midway, so references taken from the
    // accessors below must not be kept across that.
    std::unique_ptr<MainWindow> _window;
    // Answers the window's message boxes from a queue filled with push_answer, and records each
    // box and progress label for later comparison.
    std::unique_ptr<ScriptedResponder> _boxes;
    // Captured lines have the form LEVEL:logger:message, which is what the prefixes passed to
    // lines_starting match.
    std::unique_ptr<LogCapture> _log;

    MainWindow& window() { return *_window; }
    ModemFwFlow& flow() { return _window->modem_fw_flow(); }
    Ui::MainWindow& ui() { return *_window->ui(); }
    // Looked up through the window on each call, so it is the current window's manager even after
    // the window was replaced.
    DeviceManagerWorker& device() { return *MainWindowProbe::device_mgr(*_window); }

    // The emit happens on the test's thread and the window has handled it when this returns. Tests
    // rely on that when they check the version label or the selection on the next line without
    // waiting.
    void report_modem_version(const QString& version) {
        emit device().current_modem_fw_version(ModemFwVersion{version});
    }
    // Sets the version that the compatibility check compares with a modem image's minimum. A test
    // that leaves this out runs with the device firmware unknown.
    void report_user_fw_version(const QString& version) {
        emit device().current_fw_info(UpdateableFw::UserFw, FwInfo{version, "0102"});
    }
    // Names the file and waits until the flow has taken the inspection's result.
    void name_file(const QString& text) {
        // Connected before the text changes, so even a very quick result cannot be missed.
        InspectionLog results(flow().file_worker());
        // Setting the text a field already holds emits no change, and the flow keeps its selection
        // for an unchanged path. Clearing first makes naming the same file twice a real new
        // inspection.
        ui().lineEditModemFirmware->clear();
        ui().lineEditModemFirmware->setText(text);
        // Waits for this path in particular, since results for other texts may arrive as well. The
        // wait runs the event loop, which is what delivers the result to the flow and the log.
        QTRY_VERIFY_WITH_TIMEOUT(results.paths.contains(text.trimmed()), 10000);
    }
    // Only joins the names. The folder and the file still have to be created by the caller.
    QString path_of(const QString& name) const { return _files.filePath(name); }
    // Searches all lines since init, so a count covers the whole test so far and not just the last
    // step.
    QStringList lines_starting(const QString& prefix) const {
        QStringList found;
        for (const QString& line : _log->lines())
            if (line.startsWith(prefix)) found << line;
        return found;
    }

private slots:
    // A failure here makes Qt Test skip the tests, none of which can work without the folder.
    void initTestCase() { QVERIFY(_files.isValid()); }

    void init() {
        // Later checks count folders in absolute numbers, so a leftover would make them wrong from
        // the start.
        QVERIFY(unpacked_dirs().isEmpty());
        // The log and the responder exist before the window is built, so what its construction
        // logs or shows is already recorded.
        _log = std::make_unique<LogCapture>();
        _boxes = std::make_unique<ScriptedResponder>();
        _window = std::make_unique<MainWindow>();
        // The panels' first inspections refresh the window, which while disconnected forgets the
        // modem version a test reports: let them land first.
        QSignalSpy user(window().fw_input_panel(UpdateableFw::UserFw), &FirmwareInputPanel::fw_validated);
        QSignalSpy ble(window().fw_input_panel(UpdateableFw::BleFw), &FirmwareInputPanel::fw_validated);
        // The spies are attached after the constructor has run. That is early enough because the
        // results arrive through the event loop, which first runs in this wait.
        QTRY_VERIFY_WITH_TIMEOUT(user.count() == 1 && ble.count() == 1, 10000);
    }

    // The window goes first, so that boxes and log lines from its destruction still find the
    // responder and the log in place.
    void cleanup() {
        _window.reset();
        _boxes.reset();
        _log.reset();
        // Whatever a test left selected went with the window.
        QVERIFY(unpacked_dirs().isEmpty());
    }

    // The asks column is separate from the answer because an empty answer is a real one, Cancel.
    // The error column is independent of the label, as a file can be turned down with a box or
    // silently.
    void named_file_becomes_selection_data() {
        QTest::addColumn<QStringList>("members");  // empty: the file itself is named
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("modem_version");  // "" : the device reported none
        QTest::addColumn<QString>("answer");         // the choice box's button, "" for Cancel
        QTest::addColumn<bool>("asks");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("type");  // "" : no selection
        QTest::addColumn<QString>("expected_version");
        QTest::addColumn<QString>("error");  // the error box's text; %1 the path

        // The README belongs to neither kind of image, so it must have no influence on the choice.
        const QStringList full_and_delta{FULL_101, DELTA_100_101, "README.txt"};
        // The button and the label word the same delta differently: only the button ends in the
        // hint about speed.
        const QString delta_option = QStringLiteral("Delta update (1.0.0 %1 1.0.1) - faster").arg(ARROW);
        const QString delta_label = QStringLiteral("Detected: Delta update (1.0.0 %1 1.0.1)").arg(ARROW);

        // A full image fits whatever the modem runs, so it is selected although no version was
        // reported. The .hex member is passed over.
        QTest::newRow("package with a full image only, no device") << QStringList{FULL_101, "notes.hex"} << "p.zip"
                                                                   << ""
                                                                   << "" << false << "Detected: Full update (v1.0.1)"
                                                                   << "full"
                                                                   << "1.0.1"
                                                                   << "";
        // The modem reports 1.0.0 and the delta starts from 1.0.0, so both ways are open and the
        // user is asked. The expected version is the delta's target, 1.0.1.
        QTest::newRow("full and matching delta: delta chosen")
            << full_and_delta << "p.zip"
            << "nrf9151-ntn_1.0.0" << delta_option << true << delta_label << "delta"
            << "1.0.1"
            << "";
        QTest::newRow("full and matching delta: full chosen")
            << full_and_delta << "p.zip"
            << "nrf9151-ntn_1.0.0"
            << "Full update (v1.0.1)" << true << "Detected: Full update (v1.0.1)"
            << "full"
            << "1.0.1"
            << "";
        // Cancelling is not an error: no further box appears, the label stays empty and the
        // unpacked folder is removed.
        QTest::newRow("full and matching delta: cancelled") << full_and_delta << "p.zip"
                                                            << "nrf9151-ntn_1.0.0"
                                                            << "" << true << ""
                                                            << ""
                                                            << ""
                                                            << "";
        // Names match in any letter case and at any depth. Both deltas start from 1.0.0, but the
        // target 1.0.2-TEST rules the second out, so one candidate remains and nothing is asked.
        QTest::newRow("upper-case delta in a subfolder; suffixed target ignored")
            << QStringList{"pkg/deltas/MFW_NRF9151-NTN_UPDATE_FROM_1.0.0_TO_1.0.1.BIN",
                           "pkg/mfw_nrf9151-ntn_update_from_1.0.0_to_1.0.2-TEST.bin"}
            << "p.zip"
            << "nrf9151-ntn_1.0.0"
            << "" << false << delta_label << "delta"
            << "1.0.1"
            << "";
        // The delta starts from 1.0.0 and the modem runs 0.9.0, so only the full image is left. It
        // is taken without a question, and the label tells why the quicker way was not offered.
        QTest::newRow("full and a delta from another version: note on a second line")
            << full_and_delta << "p.zip"
            << "nrf9151-ntn_0.9.0"
            << "" << false
            << "Detected: Full update (v1.0.1)\nNo delta update is compatible with the current modem firmware "
               "version (nrf9151-ntn_0.9.0); performing a full update instead."
            << "full"
            << "1.0.1"
            << "";
        // With the delta ruled out and no full image to fall back on, nothing can be selected and
        // the error box says so.
        QTest::newRow("only deltas from another version")
            << QStringList{DELTA_100_101} << "p.zip"
            << "nrf9151-ntn_0.9.0"
            << "" << false << ""
            << ""
            << ""
            << "No delta update is compatible with the current modem firmware version, and no full firmware image "
               "was found in the selected package.";
        // The upper-case extension still counts as a package, so the file is opened as one and
        // fails, since an empty member list makes the test write plain text.
        QTest::newRow("not a zip archive") << QStringList{} << "broken.ZIP"
                                           << ""
                                           << "" << false << ""
                                           << ""
                                           << ""
                                           << "Could not read the selected modem firmware file:\n%1";
        // The extension alone makes it a full image. The missing version leaves the label without
        // one and the expected version unset, but does not prevent the selection.
        QTest::newRow("full image without a version") << QStringList{} << "modem.cbor"
                                                      << "nrf9151-ntn_1.0.0"
                                                      << "" << false << "Detected: Full update"
                                                      << "full"
                                                      << ""
                                                      << "";
        // Unlike a full image, a delta needs a known starting version. Without a report it is
        // refused instead of being kept until a device connects.
        QTest::newRow("delta image while no device is connected")
            << QStringList{} << DELTA_100_101 << ""
            << "" << false << ""
            << ""
            << ""
            << "This delta update expects the device to currently be on modem firmware v1.0.0, but the device "
               "reports an unknown version.\n\nPlease select a compatible delta update, or use a full firmware "
               "image instead.";
        // The box quotes the required version as plain 1.0.0 but the device's version exactly as
        // reported, prefix included.
        QTest::newRow("delta image from another version")
            << QStringList{} << DELTA_100_101 << "nrf9151-ntn_0.9.0"
            << "" << false << ""
            << ""
            << ""
            << "This delta update expects the device to currently be on modem firmware v1.0.0, but the device "
               "reports nrf9151-ntn_0.9.0.\n\nPlease select a compatible delta update, or use a full firmware "
               "image instead.";
        // The required 1.0.0 is matched against the x.y.z part of the reported nrf9151-ntn_1.0.0,
        // so the prefix does not stand in the way.
        QTest::newRow("delta image from the device's version") << QStringList{} << DELTA_100_101 << "nrf9151-ntn_1.0.0"
                                                               << "" << false << delta_label << "delta"
                                                               << "1.0.1"
                                                               << "";
        // The starting version of a delta can only be read from its name, so a .bin named
        // otherwise is refused before any version is compared.
        QTest::newRow(".bin not named like a delta")
            << QStringList{} << "firmware.bin"
            << ""
            << "" << false << ""
            << ""
            << ""
            << "The selected .bin file does not look like a supported modem delta update image.\nExpected a filename "
               "like 'mfw_..._update_from_<version>_to_<version>.bin'.";
        // Neither a box nor a label, but a result still arrives, which name_file depends on to
        // finish.
        QTest::newRow("other extension") << QStringList{} << "notes.txt"
                                         << ""
                                         << "" << false << ""
                                         << ""
                                         << ""
                                         << "";
    }

    void named_file_becomes_selection() {
        QFETCH(QStringList, members);
        QFETCH(QString, file);
        QFETCH(QString, modem_version);
        QFETCH(QString, answer);
        QFETCH(bool, asks);
        QFETCH(QString, label);
        QFETCH(QString, type);
        QFETCH(QString, expected_version);
        QFETCH(QString, error);

        // The row's name serves as a folder, so rows that all use p.zip do not overwrite each
        // other's files.
        const QString path = path_of(QTest::currentDataTag() + QStringLiteral("/") + file);
        QDir().mkpath(QFileInfo(path).path());
        if (members.isEmpty()) write_file(path, "not really an image");
        else write_zip(path, members);
        // Reported before the file is named, because the selection remembers the version it was
        // made for and a different report afterwards would discard it.
        if (!modem_version.isEmpty()) report_modem_version(modem_version);
        // Queued beforehand, because the box opens while the result is being handled, inside the
        // wait of name_file.
        if (asks) _boxes->push_answer(answer);

        name_file(QStringLiteral("  %1 ").arg(path));  // blanks around the path do not matter

        // Works on a copy from which the choice box is taken off, so what remains must be the
        // error box or nothing.
        QList<ScriptedResponder::Box> shown = _boxes->boxes;
        if (asks) {
            QVERIFY(!shown.isEmpty());
            const ScriptedResponder::Box choice = shown.takeFirst();
            QCOMPARE(choice.title, QStringLiteral("Select Modem Update Type"));
            QCOMPARE(choice.text, CHOICE_TEXT);
            const QString delta_option = QStringLiteral("Delta update (1.0.0 %1 1.0.1) - faster").arg(ARROW);
            QCOMPARE(choice.buttons, (QStringList{delta_option, "Full update (v1.0.1)", "Cancel"}));
            QCOMPARE(choice.default_button, delta_option);  // Enter takes the quick way
        }
        if (error.isEmpty()) {
            QCOMPARE(shown.size(), 0);
        } else {
            QCOMPARE(shown.size(), 1);
            QCOMPARE(shown.first().icon, QMessageBox::Critical);
            // The path is filled in only where the text has a place for it, as QString::arg prints
            // a warning when there is none.
            QCOMPARE(shown.first().text, error.contains("%1") ? error.arg(path) : error);
        }

        QCOMPARE(ui().labelModemUpdateDetected->text(), label);
        const auto& selection = flow()._selection;
        QCOMPARE(selection.has_value(), !type.isEmpty());
        // Only a package is unpacked. An image named directly is used where it lies and creates no
        // folder.
        const bool package_kept = selection && !members.isEmpty();
        // Covers the refused and cancelled rows too: without a selection the folder must be gone
        // by the time the result has been handled.
        QCOMPARE(unpacked_dirs().size(), package_kept ? 1 : 0);
        if (!selection) return;
        QCOMPARE(to_string(selection->kind), type);
        // An unset version and an empty column are treated as equal, which the row with modem.cbor
        // needs.
        QCOMPARE(selection->expected_version.value_or(QString()), expected_version);
        QVERIFY2(QFileInfo(selection->path).isFile(), qPrintable(selection->path));
        // The slash ensures the image lies inside the folder, not in a neighbour whose name merely
        // begins the same way.
        if (package_kept) QVERIFY(selection->path.startsWith(selection->tmpdir.path() + "/"));
        else QCOMPARE(selection->path, path);
        // This remembered version is what later reports are compared with. It is unset when no
        // device had reported one.
        QCOMPARE(selection->resolved_for_version.value_or(QString()), modem_version);
        // Connected and idle is the only state in which it can be sent.
        QVERIFY(!ui().programModemFirmwareButton->isEnabled());
    }

    void typing_inspects_only_a_complete_path() {
        const QString path = path_of("typed/package.zip");
        QDir().mkpath(QFileInfo(path).path());
        write_zip(path, {FULL_101});
        InspectionLog results(flow().file_worker());
        // Sends one key at a time, so the field passes through each shorter prefix of the path
        // before it reaches the full name.
        QTest::keyClicks(ui().lineEditModemFirmware, path);
        // The field's handler only hands the path over: nothing is shown until the result is in.
        QVERIFY(!flow()._selection);
        QVERIFY(ui().labelModemUpdateDetected->text().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(results.paths.contains(path), 10000);
        // Exactly one line shows that none of the prefixes was opened as a package on the way.
        QCOMPARE(lines_starting("INFO:modem_fw_package:Inspecting modem firmware zip:").size(), 1);
        QCOMPARE(ui().labelModemUpdateDetected->text(), QStringLiteral("Detected: Full update (v1.0.1)"));
        QCOMPARE(_boxes->boxes.size(), 0);
        // Blanks after the same file: the selection stands (a new inspection would have dropped it).
        QTest::keyClicks(ui().lineEditModemFirmware, "  ");
        QVERIFY(flow()._selection);
        QCOMPARE(unpacked_dirs().size(), 1);
        // Two backspaces undo the two blanks, so the field holds exactly the path again and the
        // next key changes the path itself.
        QTest::keyClick(ui().lineEditModemFirmware, Qt::Key_Backspace);
        QTest::keyClick(ui().lineEditModemFirmware, Qt::Key_Backspace);
        // One more character: the selection and its files go at once.
        QTest::keyClicks(ui().lineEditModemFirmware, "x");
        QVERIFY(!flow()._selection);
        QVERIFY(ui().labelModemUpdateDetected->text().isEmpty());
        QVERIFY(unpacked_dirs().isEmpty());
        // The result for the longer name must arrive without bringing a selection back, hence the
        // second check after the wait.
        QTRY_VERIFY_WITH_TIMEOUT(results.paths.contains(path + "x"), 10000);
        QVERIFY(!flow()._selection);
    }

    // A result that comes after the field has moved on is dropped, with the files it unpacked.
    void result_for_another_path_is_dropped() {
        const QString first = path_of("stale/first.zip");
        const QString second = path_of("stale/second.zip");
        QDir().mkpath(QFileInfo(first).path());
        write_zip(first, {FULL_101});
        write_zip(second, {FULL_101});
        name_file(second);
        QVERIFY(flow()._selection && flow()._selection->tmpdir.is_valid());
        // Both packages hold the same image and give the same label, so only the folder's path can
        // tell whose selection is in place.
        const QString kept = flow()._selection->tmpdir.path();

        // The inspection unpacks the first package into a folder of its own, so two exist for a
        // moment. The result is a temporary, and its folder has to be gone once this statement is
        // done.
        emit flow().file_worker()->file_info(ModemFwFileInfo::inspect(first));  // late, for the old text

        QCOMPARE(unpacked_dirs().size(), 1);
        QVERIFY(flow()._selection);
        // One folder left is not enough: it must be the one belonging to the second package.
        QCOMPARE(flow()._selection->tmpdir.path(), kept);
        QCOMPARE(ui().labelModemUpdateDetected->text(), QStringLiteral("Detected: Full update (v1.0.1)"));
        QCOMPARE(_boxes->boxes.size(), 0);
    }

    void selection_follows_state_and_modem_version() {
        const QString path = path_of("follow/package.zip");
        QDir().mkpath(QFileInfo(path).path());
        write_zip(path, {FULL_101});
        name_file(path);  // chosen while no device has reported a version
        QVERIFY(flow()._selection);

        // The state is set by hand, with no device behind it. The button needs both this state and
        // a selection.
        window().update_ui_state(UIState::ConnectedIdle);
        QVERIFY(ui().programModemFirmwareButton->isEnabled());
        window().update_ui_state(UIState::Working);
        // While work is under way the file can be neither sent nor exchanged, so all three
        // controls are locked.
        QVERIFY(!ui().programModemFirmwareButton->isEnabled());
        QVERIFY(!ui().lineEditModemFirmware->isEnabled());
        QVERIFY(!ui().browseModemFirmwareButton->isEnabled());
        window().update_ui_state(UIState::ConnectedIdle);
        QVERIFY(ui().programModemFirmwareButton->isEnabled());

        // The device now reports a version: the choice was made without it.
        report_modem_version("nrf9151-ntn_1.0.0");
        QCOMPARE(ui().currentModemVer->text(), QStringLiteral("nrf9151-ntn_1.0.0"));
        // The selection was made for no version and the modem now reports 1.0.0, so it is dropped.
        // This holds even for a full image, which would suit either.
        QVERIFY(!flow()._selection);
        QCOMPARE(ui().labelModemUpdateDetected->text(),
                 QStringLiteral(
                     "Modem firmware version changed - please reselect the update file to confirm compatibility."));
        QVERIFY(!ui().programModemFirmwareButton->isEnabled());
        QVERIFY(unpacked_dirs().isEmpty());

        // Chosen for this version, the selection survives the same report again.
        name_file(path);
        QVERIFY(flow()._selection);
        report_modem_version("nrf9151-ntn_1.0.0");
        // The reported version equals the remembered one, so a repeated report changes nothing.
        QVERIFY(flow()._selection);
        QVERIFY(ui().programModemFirmwareButton->isEnabled());

        // Disconnecting makes the version "N/A", which the selection was not made for.
        window().update_ui_state(UIState::Disconnected);
        QCOMPARE(ui().currentModemVer->text(), QStringLiteral("N/A"));
        QVERIFY(!flow()._selection);
        QVERIFY(unpacked_dirs().isEmpty());
    }

    // Runs against the window's real device manager, which has no device: a request that reaches
    // it ends in update_failed, and the window must come back from that on its own.
    void compatibility_decides_whether_to_start_data() {
        QTest::addColumn<QString>("image");          // a .zip holds the full 1.0.1 image
        QTest::addColumn<QString>("user_fw");        // "" : none reported
        QTest::addColumn<QString>("modem_version");  // "" : none reported
        QTest::addColumn<QString>("answer");         // for an OK/Cancel box
        QTest::addColumn<QString>("box_title");      // "" : nothing asked or refused
        QTest::addColumn<QString>("box_text");
        QTest::addColumn<QString>("box_default");  // the button Enter answers ("" for an error box)
        QTest::addColumn<bool>("starts");

        // The minimum is inclusive: an image of 1.0.1 needs device firmware 1.3.0, and exactly
        // 1.3.0 is enough.
        QTest::newRow("minimum met") << FULL_101 << "1.3.0"
                                     << ""
                                     << ""
                                     << ""
                                     << ""
                                     << "" << true;
        // The version just below the limit gets an error box with nothing to choose, so the update
        // cannot be forced.
        QTest::newRow("below the minimum")
            << FULL_101 << "1.2.9"
            << ""
            << ""
            << "Error"
            << "Modem firmware v1.0.1 requires TrailWren device firmware v1.3.0 or later. Current device firmware is "
               "v1.2.9. Please update the device firmware first, then retry the modem firmware update."
            << "" << false;
        // An unknown device version is treated like one that is too old, and the text names it as
        // unknown.
        QTest::newRow("device firmware unknown")
            << FULL_101 << ""
            << ""
            << ""
            << "Error"
            << "Modem firmware v1.0.1 requires TrailWren device firmware v1.3.0 or later. Current device firmware is "
               "unknown. Please update the device firmware first, then retry the modem firmware update."
            << "" << false;
        // An image of 2.0.0 leads to a question rather than a refusal, and the user may go on.
        const QString untested =
            "Modem firmware v2.0.0 has not been tested with this TrailWren application firmware. Continue anyway?";
        // Enter means Cancel here, so the risky way has to be chosen on purpose. The question
        // about the same version defaults to OK instead.
        QTest::newRow("untested, declined") << "mfw_nrf9151-ntn_2.0.0.cbor"
                                            << "1.3.0"
                                            << ""
                                            << "Cancel"
                                            << "Untested Modem Firmware" << untested << "Cancel" << false;
        QTest::newRow("untested, accepted") << "mfw_nrf9151-ntn_2.0.0.cbor"
                                            << "1.3.0"
                                            << ""
                                            << "OK"
                                            << "Untested Modem Firmware" << untested << "Cancel" << true;
        // Without a target version there is nothing to compare. It starts although the device
        // firmware is unknown, and the modem's 1.0.1 raises no question about a matching version.
        QTest::newRow("no target version") << "modem.cbor"
                                           << ""
                                           << "nrf9151-ntn_1.0.1"
                                           << ""
                                           << ""
                                           << ""
                                           << "" << true;
        // The same version by its x.y.z, however the modem words it.
        const QString same =
            "The binary provided for the modem (v1.0.1) matches the firmware the modem already runs. A full update "
            "can take upwards of 20 minutes. Do you want to continue?";
        QTest::newRow("same version, declined") << FULL_101 << "1.3.0"
                                                << "nrf9151-ntn_1.0.1"
                                                << "Cancel"
                                                << "Confirm" << same << "OK" << false;
        // Closing the box without pressing a button counts as declining, although OK is the
        // default.
        QTest::newRow("same version, box closed") << FULL_101 << "1.3.0"
                                                  << "nrf9151-ntn_1.0.1"
                                                  << ""
                                                  << "Confirm" << same << "OK" << false;
        QTest::newRow("same version, accepted") << FULL_101 << "1.3.0"
                                                << "nrf9151-ntn_1.0.1"
                                                << "OK"
                                                << "Confirm" << same << "OK" << true;
        // The version found inside a package goes through the same check as that of an image named
        // directly.
        QTest::newRow("same version from a package, declined") << "package.zip"
                                                               << "1.3.0"
                                                               << "nrf9151-ntn_1.0.1"
                                                               << "Cancel"
                                                               << "Confirm" << same << "OK" << false;
        QTest::newRow("same version from a package, accepted") << "package.zip"
                                                               << "1.3.0"
                                                               << "nrf9151-ntn_1.0.1"
                                                               << "OK"
                                                               << "Confirm" << same << "OK" << true;
        // The modem runs 1.0.0 and the image brings 1.0.1, so the versions differ and no
        // confirmation is needed.
        QTest::newRow("another version") << FULL_101 << "1.3.0"
                                         << "nrf9151-ntn_1.0.0"
                                         << ""
                                         << ""
                                         << ""
                                         << "" << true;
    }

    void compatibility_decides_whether_to_start() {
        QFETCH(QString, image);
        QFETCH(QString, user_fw);
        QFETCH(QString, modem_version);
        QFETCH(QString, answer);
        QFETCH(QString, box_title);
        QFETCH(QString, box_text);
        QFETCH(QString, box_default);
        QFETCH(bool, starts);

        const QString path = path_of(QTest::currentDataTag() + QStringLiteral("/") + image);
        const bool package = image.endsWith(".zip");
        if (package) {
            QDir().mkpath(QFileInfo(path).path());
            write_zip(path, {FULL_101});
        } else {
            write_file(path, "image");
        }
        // Both reports come before the file is named: a modem version arriving later would drop
        // the selection under test.
        if (!user_fw.isEmpty()) report_user_fw_version(user_fw);
        if (!modem_version.isEmpty()) report_modem_version(modem_version);
        name_file(path);
        window().update_ui_state(UIState::ConnectedIdle);
        QVERIFY(ui().programModemFirmwareButton->isEnabled());
        // Copied before the click, because a finished or failed update clears the selection and
        // this path is still needed to match the log lines.
        const QString sent = flow()._selection->path;  // the unpacked image for a package
        // Error boxes take an entry from the queue too. Their rows supply an empty answer.
        if (!box_title.isEmpty()) _boxes->push_answer(answer);

        // The handler runs inside click, including any box it opens, so the outcome of the check
        // is known when this returns.
        ui().programModemFirmwareButton->click();

        // The boxes the click itself showed: the update's end comes later, from the device manager.
        const QList<ScriptedResponder::Box> asked = _boxes->boxes;
        if (box_title.isEmpty()) {
            QCOMPARE(asked.size(), 0);
        } else {
            QCOMPARE(asked.size(), 1);
            QCOMPARE(asked.first().title, box_title);
            QCOMPARE(asked.first().text, box_text);
            QCOMPARE(asked.first().default_button, box_default);
        }
        // The logged form of the version: quoted when known, None when the image names none. The
        // package holds the 1.0.1 image, hence its place in the first case.
        const QString expected = image == FULL_101 || package ? "'1.0.1'"
                                 : image.contains("2.0.0")    ? "'2.0.0'"
                                                              : "None";
        // The path is logged in quoted form, so the expected line is built with the same repr
        // function.
        const QString started = QStringLiteral(
                                    "INFO:MainWindow:Starting modem firmware update: type='full' path=%1 "
                                    "expected_version=%2")
                                    .arg(tw::logging::repr(sent), expected);
        // Turning the update down must leave no trace: no start line, no progress dialog, the same
        // state, and the file still selected with its folder on disk.
        if (!starts) {
            QVERIFY(lines_starting(QStringLiteral("INFO:MainWindow:Starting modem firmware update")).isEmpty());
            QCOMPARE(window().state(), std::optional(UIState::ConnectedIdle));
            QVERIFY(_boxes->progress_labels.isEmpty());
            QVERIFY(flow()._selection);  // kept for another try
            QCOMPARE(flow()._selection->path, sent);
            QCOMPARE(ui().lineEditModemFirmware->text(), path);
            QCOMPARE(unpacked_dirs().size(), package ? 1 : 0);
            return;
        }
        QVERIFY2(_log->contains(started), qPrintable(_log->lines().join('\n')));
        // Exactly one label was set, and it is empty.
        QCOMPARE(_boxes->progress_labels, QStringList{QString()});
        // The request reaches the device manager as it was made ...
        QTRY_VERIFY_WITH_TIMEOUT(
            !lines_starting(QStringLiteral("DEBUG:DeviceManagerWorker:Processing operation: ModemFwUpdateOp(path=%1, "
                                           "type='full', expected_version=%2)")
                                .arg(tw::logging::repr(sent), expected))
                 .isEmpty(),
            20000);
        // ... which, with no device, fails; the window ends the update and forgets the file.
        QTRY_VERIFY_WITH_TIMEOUT(ui().lineEditModemFirmware->text().isEmpty(), 20000);
        QCOMPARE(window().state(), std::optional(UIState::ConnectedIdle));
        QVERIFY(!MainWindowProbe::progress(window())->isVisible());
        QVERIFY(!flow()._selection);
        QVERIFY(unpacked_dirs().isEmpty());
        // The failure is the last box. In the rows that asked a question, that box comes before
        // it.
        QCOMPARE(_boxes->boxes.last().icon, QMessageBox::Critical);
    }

    void end_of_update_clears_selection_and_files_data() {
        QTest::addColumn<bool>("modem_update");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("modem update complete") << true << true;
        QTest::newRow("modem update failed") << true << false;
        // An update of something else has to leave the modem file alone, which the first two rows
        // contrast with.
        QTest::newRow("another update ends") << false << true;
    }

    void end_of_update_clears_selection_and_files() {
        QFETCH(bool, modem_update);
        QFETCH(bool, succeeds);
        window_test::WindowTestClock clock;
        tw::set_clock(&clock);
        // Runs on each way out, failed checks included, and before the clock itself is destroyed,
        // as it is declared after it.
        auto restore_clock = qScopeGuard([] { tw::set_clock(nullptr); });
        const QString path = path_of("end/package.zip");
        QDir().mkpath(QFileInfo(path).path());
        // The delta starts from 1.0.0 but the modem reports 0.9.0, so the full image is selected
        // without a choice box.
        write_zip(path, {FULL_101, DELTA_100_101});
        // Meets the minimum for 1.0.1, so the click below starts the update without a question.
        report_user_fw_version("1.3.0");
        report_modem_version("nrf9151-ntn_0.9.0");
        name_file(path);
        QVERIFY(flow()._selection);
        window().update_ui_state(UIState::ConnectedIdle);
        // This device manager takes no more requests: the test reports the end itself.
        device().shutdown();

        if (modem_update) {
            ui().programModemFirmwareButton->click();
            QCOMPARE(window().state(), std::optional(UIState::Working));
            QVERIFY(MainWindowProbe::progress(window())->isVisible());
            // Near its end the update reads the new version, which discards the selection.
            report_modem_version("nrf9151-ntn_1.0.1");
            QCOMPARE(ui().labelModemUpdateDetected->text(),
                     QStringLiteral("Modem firmware version changed - please reselect the update file to confirm "
                                    "compatibility."));
        } else {
            // Brings the window into the same state without the modem button, as an update started
            // elsewhere would.
            window().update_ui_state(UIState::Working);
        }
        const QString text = succeeds ? QStringLiteral("Modem firmware update complete") : QStringLiteral("It broke");
        // The clock is virtual, so the test does not wait. The 75 seconds appear in the completion
        // details as 1 min 15 s.
        clock.sleep(75);  // virtual time the update took
        if (succeeds) emit device().update_complete(text);
        else emit device().update_failed(text, "The device did not answer");

        QCOMPARE(window().state(), std::optional(UIState::ConnectedIdle));
        QCOMPARE(_boxes->boxes.last().text, text);
        QCOMPARE(_boxes->boxes.last().icon, succeeds ? QMessageBox::Information : QMessageBox::Critical);
        // A completion says what changed; a failure gives its cause; an update the window did not
        // start itself has no versions to tell.
        const QString details = !succeeds      ? "The device did not answer"
                                : modem_update ? "Modem firmware nrf9151-ntn_0.9.0 -> nrf9151-ntn_1.0.1, 1 min 15 s"
                                               : "";
        // The version before, 0.9.0, must have been noted when the update started, since the
        // report of 1.0.1 has replaced it in the window by now.
        QCOMPARE(_boxes->boxes.last().details, details);
        if (!modem_update) {
            // No new modem version was reported in this row, so the selection is still valid and
            // can be sent next.
            QCOMPARE(ui().lineEditModemFirmware->text(), path);
            QVERIFY(flow()._selection);
            QCOMPARE(unpacked_dirs().size(), 1);
            return;
        }
        // The selection already went with the version report, but the path and the label asking to
        // reselect remained until this end.
        QVERIFY(ui().lineEditModemFirmware->text().isEmpty());
        QVERIFY(ui().labelModemUpdateDetected->text().isEmpty());
        QVERIFY(!ui().programModemFirmwareButton->isEnabled());
        QVERIFY(!flow()._selection);
        QVERIFY(unpacked_dirs().isEmpty());
        QVERIFY(!flow()._update_in_progress);
    }

    void closing_removes_unpacked_package() {
        const QString path = path_of("close/package.zip");
        QDir().mkpath(QFileInfo(path).path());
        write_zip(path, {FULL_101});
        name_file(path);
        QCOMPARE(unpacked_dirs().size(), 1);
        // The files must go on closing, while the window object still exists, and not only when
        // cleanup destroys it.
        window().close();
        QVERIFY(unpacked_dirs().isEmpty());
        QVERIFY(!flow()._selection);
    }

    // A full update against the virtual tracker, from the port list to the completion box.
    void full_update_on_the_virtual_tracker() {
        // The window from init was built without the tracker's ports and with the real clock, so a
        // new one is created once both are set up.
        _window.reset();
        SimProcess sim;
        // The simulated modem starts at 1.0.0 and reports 1.0.1 after an update, which is what the
        // completion details are compared with.
        QVERIFY2(sim.start(QJsonObject{{"modem", QJsonObject{{"version", "nrf9151-ntn_1.0.0"},
                                                             {"update_version", "nrf9151-ntn_1.0.1"}}}}),
                 qPrintable(sim.error()));
        // Must come before the new window is built, so that its search for ports finds the
        // tracker.
        sim.export_ports_env();
        window_test::WindowTestClock clock;  // fixed waits virtual, port polls real
        tw::set_clock(&clock);
        // The window lives on until cleanup while the clock is a local here, so the pointer to it
        // has to be withdrawn on every return.
        auto restore_clock = qScopeGuard([] { tw::set_clock(nullptr); });
        _window = std::make_unique<MainWindow>();

        window_test::connect_to_the_tracker(window());
        // A failed check inside the helper only leaves the helper. Without this the test would go
        // on with a window that is not connected.
        if (QTest::currentTestFailed()) return;
        QCOMPARE(window().state(), std::optional(UIState::ConnectedIdle));
        QCOMPARE(ui().currentModemVer->text(), QStringLiteral("nrf9151-ntn_1.0.0"));

        // The tracker's firmware supports modem firmware up to 1.0.1: a delta to 1.0.2 is refused.
        const QString newer = path_of("sim/mfw_nrf9151-ntn_update_from_1.0.0_to_1.0.2.bin");
        write_file(newer, "delta");
        name_file(newer);
        // The delta starts from the modem's 1.0.0, so naming it is fine. Whether the device
        // firmware supports its target is only checked on the click.
        QVERIFY(flow()._selection);
        ui().programModemFirmwareButton->click();
        QCOMPARE(_boxes->boxes.size(), 2);  // "Device connected", then the refusal
        QCOMPARE(_boxes->boxes.last().text,
                 QStringLiteral("Modem firmware v1.0.2 is newer than what the connected TrailWren device firmware "
                                "supports (v1.0.1 or earlier). Please update the device firmware first, then retry "
                                "the modem firmware update."));
        QCOMPARE(window().state(), std::optional(UIState::ConnectedIdle));
        // As with the other refusals, the file stays selected, and it is replaced by naming the
        // next one.
        QVERIFY(flow()._selection);

        const QString path = path_of("sim/package.zip");
        QDir().mkpath(QFileInfo(path).path());
        write_zip(path, {"release/" + FULL_101, "release/" + DELTA_100_101});
        // The modem is still at 1.0.0, so the package's delta fits as well and the choice box will
        // appear. The answer picks the longer way.
        _boxes->push_answer("Full update (v1.0.1)");
        name_file(path);
        QVERIFY(flow()._selection);
        QVERIFY(ui().programModemFirmwareButton->isEnabled());
        // Drops the boxes from connecting, the refusal and the choice, so what is found afterwards
        // comes from the update.
        _boxes->boxes.clear();

        ui().programModemFirmwareButton->click();
        // The click has already moved the window to Working, so this cannot succeed before the
        // update has ended. The limit is five minutes of real time.
        QTRY_VERIFY_WITH_TIMEOUT(window().state() == UIState::ConnectedIdle, 300000);
        QVERIFY(!_boxes->boxes.isEmpty());
        QCOMPARE(_boxes->boxes.last().icon, QMessageBox::Information);
        QCOMPARE(_boxes->boxes.last().text, QStringLiteral("Modem firmware update complete"));
        QCOMPARE(ui().currentModemVer->text(), QStringLiteral("nrf9151-ntn_1.0.1"));
        const QString details = _boxes->boxes.last().details;
        // The duration varies because port polls take real time, so only its form is checked. The
        // minutes are optional: both 42 s and 2 min 5 s match.
        QVERIFY2(QRegularExpression("^Modem firmware nrf9151-ntn_1.0.0 -> nrf9151-ntn_1.0.1, (\\d+ min )?\\d+ s$")
                     .match(details)
                     .hasMatch(),
                 qPrintable(details));
        QVERIFY(ui().lineEditModemFirmware->text().isEmpty());
        QVERIFY(unpacked_dirs().isEmpty());
    }
};

int main(int argc, char** argv) {
    // The private temporary folder is what lets unpacked_dirs count only this run's packages. The
    // tests before the last expect no device, and the last one exports the simulator's ports
    // itself.
    return run_window_test<TestMainWindowModem>(argc, argv, {.private_tmp = true, .no_virtual_ports = true});
}

#include "test_main_window_modem.moc"
