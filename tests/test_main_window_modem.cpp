// The main window's modem firmware page: the flow's page on the widgets, the widgets' edits and
// clicks to the flow, the device manager's reports and ends to the flow, and a full update
// against the virtual tracker. The flow's own rules are tested without a window
// (test_modem_fw_flow).
#include "device/workers/device_mgr_worker.h"
#include "device/workers/modem_fw_file_worker.h"
#include "gui/common_dialogs.h"
#include "gui/main_window.h"
#include "gui/modem_fw_flow.h"
#include "gui/progress_dialog.h"
#include "main_window_test_support.h"
#include "support/clock.h"
#include "support/log_capture.h"
#include "support/modem_fw_files.h"
#include "support/scripted_responder.h"
#include "support/sim_process.h"
#include "support/test_clocks.h"
#include "support/window_test_main.h"

#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

using namespace modem_fw_files;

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
    DeviceManagerWorker& device() { return *MainWindowProbe::device_mgr(*_window); }

    void report_modem_version(const QString& version) {
        emit device().current_modem_fw_version(ModemFwVersion{version});
    }
    void report_user_fw_version(const QString& version) {
        emit device().current_fw_info(UpdateableFw::UserFw, FwInfo{version, "0102"});
    }
    // Names the file and waits until the flow has taken the inspection's result.
    void name_file(const QString& text) {
        InspectionLog results(flow().file_worker());
        window_test::widget<QLineEdit>(window(), "lineEditModemFirmware")->clear();
        window_test::widget<QLineEdit>(window(), "lineEditModemFirmware")->setText(text);
        QTRY_VERIFY_WITH_TIMEOUT(results.paths.contains(text.trimmed()), 10000);
    }
    QString path_of(const QString& name) const { return _files.filePath(name); }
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
        QVERIFY(unpacked_dirs().isEmpty());
        _log = std::make_unique<LogCapture>();
        _boxes = std::make_unique<ScriptedResponder>();
        _window = std::make_unique<MainWindow>();
        // The panels' first inspections refresh the window, which while disconnected forgets the
        // modem version a test reports: let them land first.
        QSignalSpy user(window_test::fw_panel(window(), UpdateableFw::UserFw), &FirmwareInputPanel::fw_validated);
        QSignalSpy ble(window_test::fw_panel(window(), UpdateableFw::BleFw), &FirmwareInputPanel::fw_validated);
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

    // The window's state and the device manager's reports reach the flow; its page reaches the widgets.
    void page_follows_state_and_device_reports() {
        const QString path = path_of("follow/package.zip");
        write_zip(path, {FULL_101});
        name_file(path);  // chosen while no device has reported a version
        QVERIFY(flow().selection());
        QCOMPARE(window_test::widget<QLabel>(window(), "labelModemUpdateDetected")->text(),
                 QStringLiteral("Detected: Full update (v1.0.1)"));
        QCOMPARE(window_test::widget<QPushButton>(window(), "programModemFirmwareButton")->toolTip(),
                 QStringLiteral("No tracker connected"));

        window_test::enter_state(window(), UIState::ConnectedIdle);
        QVERIFY(window_test::widget<QPushButton>(window(), "programModemFirmwareButton")->isEnabled());
        window_test::enter_state(window(), UIState::Working);
        QVERIFY(!window_test::widget<QPushButton>(window(), "programModemFirmwareButton")->isEnabled());
        QVERIFY(!window_test::widget<QLineEdit>(window(), "lineEditModemFirmware")->isEnabled());
        QVERIFY(!window_test::widget<QPushButton>(window(), "browseModemFirmwareButton")->isEnabled());
        window_test::enter_state(window(), UIState::ConnectedIdle);
        QVERIFY(window_test::widget<QPushButton>(window(), "programModemFirmwareButton")->isEnabled());

        // The device now reports a version: the choice was made without it.
        report_modem_version("nrf9151-ntn_1.0.0");
        QCOMPARE(window_test::widget<QLabel>(window(), "currentModemVer")->text(), QStringLiteral("nrf9151-ntn_1.0.0"));
        QVERIFY(!flow().selection());
        QCOMPARE(window_test::widget<QLabel>(window(), "labelModemUpdateDetected")->text(),
                 QStringLiteral(
                     "Modem firmware version changed - please reselect the update file to confirm compatibility."));
        QVERIFY(!window_test::widget<QPushButton>(window(), "programModemFirmwareButton")->isEnabled());
        QCOMPARE(window_test::widget<QPushButton>(window(), "programModemFirmwareButton")->toolTip(),
                 QStringLiteral("No usable modem firmware file chosen"));
        QVERIFY(unpacked_dirs().isEmpty());

        // Chosen for this version, the selection survives the same report again.
        name_file(path);
        QVERIFY(flow().selection());
        report_modem_version("nrf9151-ntn_1.0.0");
        QVERIFY(flow().selection());
        QVERIFY(window_test::widget<QPushButton>(window(), "programModemFirmwareButton")->isEnabled());

        // Disconnecting makes the version "N/A", which the selection was not made for.
        window_test::enter_state(window(), UIState::Disconnected);
        QCOMPARE(window_test::widget<QLabel>(window(), "currentModemVer")->text(), QStringLiteral("N/A"));
        QVERIFY(!flow().selection());
        QVERIFY(unpacked_dirs().isEmpty());
    }

    // Against the window's real device manager, which has no device: the request reaches it as it
    // was made, ends in update_failed, and the window comes back from that on its own.
    void update_reaches_the_device_manager() {
        const QString path = path_of("reach/package.zip");
        write_zip(path, {FULL_101});
        report_user_fw_version("1.3.0");
        name_file(path);
        window_test::enter_state(window(), UIState::ConnectedIdle);
        QVERIFY(window_test::widget<QPushButton>(window(), "programModemFirmwareButton")->isEnabled());
        const QString sent = flow().selection()->path;  // the unpacked image

        window_test::widget<QPushButton>(window(), "programModemFirmwareButton")->click();

        QVERIFY(_boxes->boxes.isEmpty());
        QCOMPARE(window().state(), std::optional(UIState::Working));
        QCOMPARE(_boxes->progress_labels, QStringList{QString()});
        QTRY_VERIFY_WITH_TIMEOUT(
            !lines_starting(QStringLiteral("DEBUG:DeviceManagerWorker:Processing operation: ModemFwUpdateOp(path=%1, "
                                           "type='full', expected_version='1.0.1')")
                                .arg(tw::logging::repr(sent)))
                 .isEmpty(),
            20000);
        QTRY_VERIFY_WITH_TIMEOUT(window_test::widget<QLineEdit>(window(), "lineEditModemFirmware")->text().isEmpty(),
                                 20000);
        QCOMPARE(window().state(), std::optional(UIState::ConnectedIdle));
        QVERIFY(!MainWindowProbe::progress(window())->isVisible());
        QVERIFY(!flow().selection());
        QVERIFY(unpacked_dirs().isEmpty());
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
        tw::VirtualClock clock;  // the update's time in the box is the virtual time alone
        const tw::InstalledClock installed(clock);
        const QString path = path_of("end/package.zip");
        write_zip(path, {FULL_101, DELTA_100_101});
        report_user_fw_version("1.3.0");
        report_modem_version("nrf9151-ntn_0.9.0");
        name_file(path);
        QVERIFY(flow().selection());
        window_test::enter_state(window(), UIState::ConnectedIdle);
        // This device manager takes no more requests: the test reports the end itself.
        device().shutdown();

        if (modem_update) {
            window_test::widget<QPushButton>(window(), "programModemFirmwareButton")->click();
            QCOMPARE(window().state(), std::optional(UIState::Working));
            QVERIFY(MainWindowProbe::progress(window())->isVisible());
            // Near its end the update reads the new version, which discards the selection.
            report_modem_version("nrf9151-ntn_1.0.1");
            QCOMPARE(window_test::widget<QLabel>(window(), "labelModemUpdateDetected")->text(),
                     QStringLiteral("Modem firmware version changed - please reselect the update file to confirm "
                                    "compatibility."));
        } else {
            window_test::enter_state(window(), UIState::Working);
        }
        const QString text = succeeds ? QStringLiteral("Modem firmware update complete") : QStringLiteral("It broke");
        clock.sleep(std::chrono::seconds(75));  // virtual time the update took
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
        const ScriptedResponder::Box& box = _boxes->boxes.last();
        QCOMPARE(succeeds ? box.informative : box.details, details);
        if (!modem_update) {
            QCOMPARE(window_test::widget<QLineEdit>(window(), "lineEditModemFirmware")->text(), path);
            QVERIFY(flow().selection());
            QCOMPARE(unpacked_dirs().size(), 1);
            return;
        }
        QVERIFY(window_test::widget<QLineEdit>(window(), "lineEditModemFirmware")->text().isEmpty());
        QVERIFY(window_test::widget<QLabel>(window(), "labelModemUpdateDetected")->text().isEmpty());
        QVERIFY(!window_test::widget<QPushButton>(window(), "programModemFirmwareButton")->isEnabled());
        QVERIFY(!flow().selection());
        QVERIFY(unpacked_dirs().isEmpty());
        QVERIFY(!flow().update_in_progress());
    }

    void closing_removes_unpacked_package() {
        const QString path = path_of("close/package.zip");
        write_zip(path, {FULL_101});
        name_file(path);
        QCOMPARE(unpacked_dirs().size(), 1);
        window().close();
        QVERIFY(unpacked_dirs().isEmpty());
        QVERIFY(!flow().selection());
    }

    // A full update against the virtual tracker, from the port list to the completion box.
    void full_update_on_the_virtual_tracker() {
        _window.reset();
        SimProcess sim;
        QVERIFY2(sim.start(QJsonObject{{"modem", QJsonObject{{"version", "nrf9151-ntn_1.0.0"},
                                                             {"update_version", "nrf9151-ntn_1.0.1"}}}}),
                 qPrintable(sim.error()));
        sim.export_ports_env();
        window_test::WindowTestClock clock;  // fixed waits virtual, port polls real
        const tw::InstalledClock installed(clock);
        _window = std::make_unique<MainWindow>();

        window_test::connect_to_the_tracker(window());
        if (QTest::currentTestFailed()) return;
        QCOMPARE(window().state(), std::optional(UIState::ConnectedIdle));
        QCOMPARE(window_test::widget<QLabel>(window(), "currentModemVer")->text(), QStringLiteral("nrf9151-ntn_1.0.0"));

        // The tracker's firmware supports modem firmware up to 1.0.1: a delta to 1.0.2 is refused.
        const QString newer = path_of("sim/mfw_nrf9151-ntn_update_from_1.0.0_to_1.0.2.bin");
        write_file(newer, "delta");
        name_file(newer);
        QVERIFY(flow().selection());
        window_test::widget<QPushButton>(window(), "programModemFirmwareButton")->click();
        QCOMPARE(_boxes->boxes.size(), 2);  // "Device connected", then the refusal
        QCOMPARE(_boxes->boxes.last().text,
                 QStringLiteral("Modem firmware v1.0.2 is newer than what the connected TrailWren device firmware "
                                "supports (v1.0.1 or earlier). Please update the device firmware first, then retry "
                                "the modem firmware update."));
        QCOMPARE(window().state(), std::optional(UIState::ConnectedIdle));
        QVERIFY(flow().selection());

        const QString path = path_of("sim/package.zip");
        write_zip(path, {"release/" + FULL_101, "release/" + DELTA_100_101});
        _boxes->push_answer("Full update (v1.0.1)");
        name_file(path);
        QVERIFY(flow().selection());
        QVERIFY(window_test::widget<QPushButton>(window(), "programModemFirmwareButton")->isEnabled());
        _boxes->boxes.clear();

        window_test::widget<QPushButton>(window(), "programModemFirmwareButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(window().state() == UIState::ConnectedIdle, 300000);
        QVERIFY(!_boxes->boxes.isEmpty());
        QCOMPARE(_boxes->boxes.last().icon, QMessageBox::Information);
        QCOMPARE(_boxes->boxes.last().text, QStringLiteral("Modem firmware update complete"));
        QCOMPARE(window_test::widget<QLabel>(window(), "currentModemVer")->text(), QStringLiteral("nrf9151-ntn_1.0.1"));
        const QString details = _boxes->boxes.last().informative;
        QVERIFY2(QRegularExpression("^Modem firmware nrf9151-ntn_1.0.0 -> nrf9151-ntn_1.0.1, (\\d+ min )?\\d+ s$")
                     .match(details)
                     .hasMatch(),
                 qPrintable(details));
        QVERIFY(window_test::widget<QLineEdit>(window(), "lineEditModemFirmware")->text().isEmpty());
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
