// The main window's firmware update flow: the "same firmware" confirmation, the request sent to
// the device manager, the end reports, progress and the firmware download page.
#include "device/workers/device_mgr_worker.h"
#include "device/workers/file_info_worker.h"
#include "gui/common_dialogs.h"
#include "gui/gui_defaults.h"
#include "gui/progress_dialog.h"
#include "main_window_test_support.h"
#include "support/log_capture.h"
#include "support/logging.h"
#include "support/scripted_responder.h"
#include "support/sim_process.h"
#include "support/test_clocks.h"
#include "support/window_test_main.h"
#include "ui_progress_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QtTest>

using namespace window_test;

namespace {

// The versions in these two names matter: the tests write 1.3.0 and 2.0.1 into the device records
// when a file has to count as the one already running.
const QString USER_FILE = QStringLiteral("app_1.3.0.bin");
const QString BLE_FILE = QStringLiteral("app_2.0.1.bin");

// Returned by value as a temporary, which is enough for one call: QSettings objects on the same
// location in one process see each other's changes at once, so a value set here is visible to the
// window's code.
QSettings settings() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, SETTINGS_ORG, SETTINGS_APP); }

}  // namespace

// Receives the URLs the window hands to the system's browser.
class UrlSink : public QObject {
    Q_OBJECT
public:
    // Kept in order of arrival, so a test can require exactly one URL and not just the right one
    // among several.
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by its name, "open", with one QUrl. It therefore has to stay a
    // slot with this name and signature, or the handler registration finds nothing to call.
    void open(const QUrl& url) { opened << url; }
};

class TestMainWindow : public QObject {
    Q_OBJECT

    LogCapture _log;
    // Made anew for each data row, so neither recorded boxes nor unused answers carry over to the
    // next one.
    std::unique_ptr<ScriptedResponder> _responder;
    // Shared by all tests. Time moves on when a test calls sleep() on it, which lets a duration of
    // over a minute be checked without waiting for it.
    WindowTestClock _clock;

    // Both panels hold their files, checked as asked, with the inspections done; connected.
    void prepare(MainWindow& window, bool user_checked, bool ble_checked) {
        choose_file(window, UpdateableFw::UserFw, USER_FILE, user_checked);
        choose_file(window, UpdateableFw::BleFw, BLE_FILE, ble_checked);
        QTRY_COMPARE(fw_panel(window, UpdateableFw::BleFw)->versionNew(), QString("2.0.1"));
        enter_state(window, UIState::ConnectedIdle);
    }

    // Finds what the worker was really asked to do from its debug log, and gives an empty string
    // while nothing has been logged. A line ending in "Processing operation: FwUpdateOp(a, b)"
    // yields "FwUpdateOp(a, b)".
    QString requested_update() const {
        // The first match wins, so the answer is right only because init() empties the log before
        // each row.
        for (const QString& line : _log.lines())
            if (line.startsWith("DEBUG:DeviceManagerWorker:Processing operation: FwUpdateOp("))
                return line.section("operation: ", 1);
        // section() with no end index returns all that follows the first separator, so the
        // operation's text comes back whole.
        return {};
    }

private:
    // A device firmware update on a virtual tracker whose first chunk's answer is held until the
    // test releases it, however fast the rest of the upload would go: a stop asked meanwhile
    // is seen before the upload ends. The boxes are counted from Program on.
    // The window is made once the tracker is listed, as when the program starts; nullptr on failure.
    std::unique_ptr<MainWindow> start_an_update_held_at_its_first_chunk(SimProcess& sim) {
        if (!sim.start({{"reset_quiet_ms", 0}, {"faults", QJsonObject{{"hold_upload_at_offset", 1}}}})) {
            QTest::qFail(qPrintable(sim.error()), __FILE__, __LINE__);
            return nullptr;
        }
        sim.export_ports_env();
        auto window = std::make_unique<MainWindow>();
        window->show();
        connect_to_the_tracker(*window);
        if (QTest::currentTestFailed()) return nullptr;
        FirmwareInputPanel* panel = fw_panel(*window, UpdateableFw::UserFw);
        panel->setNewFwPath(fixture("app_2.0.1.bin"));
        panel->setChecked(true);
        auto* program = widget<QPushButton>(*window, "btnProgram");
        if (!QTest::qWaitFor([program] { return program->isEnabled(); }, 5000)) {
            QTest::qFail("Program stayed disabled", __FILE__, __LINE__);
            return nullptr;
        }
        _responder->boxes.clear();
        program->click();
        return window;
    }

    // Program pressed on a window whose device manager takes no request: the update's end is
    // whatever report the test emits from `worker`, and its progress window is shown.
    void start_an_update_that_reports_nothing(MainWindow& window, DeviceManagerWorker*& worker,
                                              ProgressDialog*& progress) {
        window.show();
        prepare(window, true, false);
        worker = MainWindowProbe::device_mgr(window);
        worker->shutdown();
        widget<QPushButton>(window, "btnProgram")->click();
        progress = MainWindowProbe::progress(window);
        QVERIFY(QTest::qWaitForWindowExposed(progress));
    }

private slots:
    // Installed before any test builds a window, so both measure time with the same clock.
    void initTestCase() { tw::set_clock(&_clock); }
    // The clock is a member of this object, so the global pointer to it has to be dropped before
    // the object goes.
    void cleanupTestCase() { tw::set_clock(nullptr); }
    // Runs before each data row, not just once per test. Clearing the settings keeps a download
    // address stored by one row from reaching the next.
    void init() {
        _log.clear();
        _responder = std::make_unique<ScriptedResponder>();
        settings().clear();
    }
    // The window is a local of the test function and is already destroyed here, so the responder
    // outlives each window it serves.
    void cleanup() { _responder.reset(); }

    // A grey Program button says in its tooltip what it waits for.
    void program_button_says_why_it_is_disabled() {
        MainWindow window;
        QPushButton* program = widget<QPushButton>(window, "btnProgram");
        choose_file(window, UpdateableFw::UserFw, "bad_magic.bin", true);
        choose_file(window, UpdateableFw::BleFw, BLE_FILE, false);
        QVERIFY(!program->isEnabled());
        QCOMPARE(program->toolTip(), "No tracker connected");

        enter_state(window, UIState::ConnectedIdle);
        QVERIFY(!program->isEnabled());
        QVERIFY2(program->toolTip().startsWith("Device firmware: Not an MCUboot image: wrong magic"),
                 qPrintable(program->toolTip()));

        fw_panel(window, UpdateableFw::UserFw)->setChecked(false);
        QTRY_COMPARE(program->toolTip(), QString("No firmware chosen: tick a firmware panel"));
        QVERIFY(!program->isEnabled());

        fw_panel(window, UpdateableFw::BleFw)->setChecked(true);
        QTRY_VERIFY(program->isEnabled());
        QCOMPARE(program->toolTip(), QString());
        enter_state(window, UIState::Working);
        QCOMPARE(program->toolTip(), "An operation is running");
    }

    void same_firmware_asks_first_data() {
        QTest::addColumn<bool>("user_checked");
        QTest::addColumn<bool>("user_same");
        QTest::addColumn<bool>("ble_checked");
        QTest::addColumn<bool>("ble_same");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("question");  // "" for no box
        QTest::addColumn<bool>("sent");
        QTest::addColumn<bool>("user_sent");
        QTest::addColumn<bool>("ble_sent");
        const QString both =
            "The binary provided for device firmware and BLE firmware matches the current device. "
            "Do you want to continue?";
        const QString ble = "The binary provided for BLE firmware matches the current device. Do you want to continue?";
        QTest::newRow("both match, OK") << true << true << true << true << "OK" << both << true << true << true;
        QTest::newRow("only BLE matches") << true << false << true << true << "OK" << ble << true << true << true;
        QTest::newRow("unchecked panel never matches or sends") << false << true << true << false << ""
                                                                << "" << true << false << true;
        QTest::newRow("cancel sends nothing") << true << true << false << false << "Cancel"
                                              << "The binary provided for device firmware matches the current device. "
                                                 "Do you want to continue?"
                                              << false << false << false;
        QTest::newRow("escape sends nothing") << false << false << true << true << "" << ble << false << false << false;
    }
    void same_firmware_asks_first() {
        QFETCH(bool, user_checked);
        QFETCH(bool, user_same);
        QFETCH(bool, ble_checked);
        QFETCH(bool, ble_same);
        QFETCH(QString, answer);
        QFETCH(QString, question);
        QFETCH(bool, sent);
        QFETCH(bool, user_sent);
        QFETCH(bool, ble_sent);
        MainWindow window;
        prepare(window, user_checked, ble_checked);
        // "Same" is the file's version and hash; a different hash alone makes it another image.
        report_device_firmware(window, UpdateableFw::UserFw,
                               FwInfo{"1.3.0", user_same ? manifest_hash(USER_FILE) : QString(64, 'f')});
        report_device_firmware(window, UpdateableFw::BleFw,
                               FwInfo{"2.0.1", ble_same ? manifest_hash(BLE_FILE) : manifest_hash(USER_FILE)});
        QVERIFY(widget<QPushButton>(window, "btnProgram")->isEnabled());
        _responder->push_answer(answer);

        widget<QPushButton>(window, "btnProgram")->click();

        if (question.isEmpty()) {
            QVERIFY(_responder->boxes.isEmpty());
        } else {
            QCOMPARE(_responder->boxes.value(0).title, QString("Confirm"));
            QCOMPARE(_responder->boxes.value(0).text, question);
            QCOMPARE(_responder->boxes.value(0).buttons, (QStringList{"OK", "Cancel"}));
        }
        if (!sent) {
            QVERIFY(window.state() == UIState::ConnectedIdle);
            QVERIFY(_responder->progress_labels.isEmpty());
            QTest::qWait(200);
            QCOMPARE(requested_update(), QString());
            return;
        }
        QVERIFY(window.state() == UIState::Working);
        QCOMPARE(_responder->progress_labels, QStringList{QString()});
        QTRY_VERIFY_WITH_TIMEOUT(!requested_update().isEmpty(), 5000);
        const QString user = user_sent ? tw::logging::repr(fixture(USER_FILE)) : "None";
        const QString ble_path = ble_sent ? tw::logging::repr(fixture(BLE_FILE)) : "None";
        QCOMPARE(requested_update(),
                 QStringLiteral("FwUpdateOp(fw_path_user_app=%1, fw_path_ble=%2)").arg(user, ble_path));
    }

    void end_reports_return_to_idle_data() {
        QTest::addColumn<bool>("failed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");  // and with it the icon
        QTest::newRow("complete") << false << "Firmware update complete"
                                  << "Info";
        // Gone through, but the device names another version: a warning, not a plain result.
        QTest::newRow("complete, another version reported")
            << false << "Device firmware update complete (expected v1.3.0, device reports 1.2.0 \u2014 please verify)"
            << "Warning";
        QTest::newRow("failed") << true << "Something went wrong. Please try again\n"
                                << "Error";
    }
    void end_reports_return_to_idle() {
        QFETCH(bool, failed);
        QFETCH(QString, text);
        QFETCH(QString, title);
        tw::VirtualClock clock;  // the update's time in the box is the virtual time alone
        const tw::InstalledClock installed(clock);
        MainWindow window;
        prepare(window, true, false);
        report_device_firmware(window, UpdateableFw::UserFw, FwInfo{"1.0.0", "00"});
        widget<QPushButton>(window, "btnProgram")->click();
        QVERIFY(window.state() == UIState::Working);
        QVERIFY(!widget<QPushButton>(window, "btnProgram")->isEnabled());

        DeviceManagerWorker* worker = MainWindowProbe::device_mgr(window);
        emit worker->progress_msg("(1/1 - Device firmware) - Uploading firmware");
        emit worker->update_progress(0, 2000, 640);
        QProgressBar* bar = MainWindowProbe::progress(window)->ui()->progressBar;
        QCOMPARE(MainWindowProbe::progress(window)->labelText(),
                 QString("(1/1 - Device firmware) - Uploading firmware"));
        QCOMPARE(bar->maximum(), 2000);
        QCOMPARE(bar->value(), 640);
        emit worker->update_progress(0, 0, 0);
        QCOMPARE(bar->maximum(), 0);  // back to the busy indicator

        _responder->boxes.clear();
        // 72 s later the device reports the image it now runs, then the end.
        clock.advance(std::chrono::seconds(72));
        emit worker->current_fw_info(UpdateableFw::UserFw, FwInfo{"1.3.0", "ab"});
        const QString cause = "Programming Failed. Expected v1.3.0, but the device reports v1.2.0";
        if (failed) emit worker->update_failed(text, cause);
        else emit worker->update_complete(text);
        QVERIFY(window.state() == UIState::ConnectedIdle);
        QVERIFY(!MainWindowProbe::progress(window)->isVisible());
        QCOMPARE(box_texts(*_responder), QStringList{title + ": " + text});
        const QMap<QString, QMessageBox::Icon> icons{
            {"Info", QMessageBox::Information}, {"Warning", QMessageBox::Warning}, {"Error", QMessageBox::Critical}};
        QCOMPARE(_responder->boxes.first().icon, icons.value(title));
        // The failure's cause, or what the update changed and how long it took, the latter
        // in plain sight under the text.
        const ScriptedResponder::Box& box = _responder->boxes.first();
        QCOMPARE(failed ? box.details : box.informative, failed ? cause : "Device firmware 1.0.0 -> 1.3.0, 1 min 12 s");
        QVERIFY(_log.contains("INFO:MainWindow:" + text));
        // The files stay chosen: "Program" can be pressed again.
        QVERIFY(widget<QPushButton>(window, "btnProgram")->isEnabled());
        QCOMPARE(fw_panel(window, UpdateableFw::UserFw)->newFwPath(), fixture(USER_FILE));
        // The worker's own answer to the queued request (no device here) is an end report too.
        QTRY_VERIFY_WITH_TIMEOUT(_responder->boxes.size() == 2, 30000);
        QVERIFY(window.state() == UIState::ConnectedIdle);
    }

    // The whole flow on a virtual tracker: both images programmed and shown, then the same files
    // again ask for confirmation.
    void update_both_images_on_a_virtual_tracker() {
        SimProcess sim;
        QVERIFY2(sim.start({{"reset_quiet_ms", 0}}), qPrintable(sim.error()));
        sim.export_ports_env();
        MainWindow window;
        QSignalSpy config_refreshes(&window, &MainWindow::request_config_refresh);
        connect_to_the_tracker(window);
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(window.listed_trackers().value(0).port, sim.port());
        QVERIFY(window.state() == UIState::ConnectedIdle);
        QCOMPARE(fw_panel(window, UpdateableFw::BleFw)->versionCurrent(), QString("1.0.0"));
        const QString user_before = fw_panel(window, UpdateableFw::UserFw)->versionCurrent();

        const QString user_file = "app_2.0.1.bin", ble_file = "app_1.1.0.bin";
        for (auto [fw, file] : {std::pair{UpdateableFw::UserFw, user_file}, std::pair{UpdateableFw::BleFw, ble_file}}) {
            FirmwareInputPanel* panel = fw_panel(window, fw);
            panel->setNewFwPath(fixture(file));
            panel->setChecked(true);
        }
        QTRY_VERIFY_WITH_TIMEOUT(widget<QPushButton>(window, "btnProgram")->isEnabled(), 5000);
        _responder->boxes.clear();
        config_refreshes.clear();
        widget<QPushButton>(window, "btnProgram")->click();
        QVERIFY(_responder->boxes.isEmpty());  // other images than the device runs: no question
        QVERIFY(window.state() == UIState::Working);
        window.statusBar()->clearMessage();
        QTRY_VERIFY_WITH_TIMEOUT(!_responder->boxes.isEmpty(), 120000);
        QCOMPARE(box_texts(*_responder), QStringList{"Info: Firmware update complete"});
        const QString changes = _responder->boxes.first().informative;
        QVERIFY2(QRegularExpression(QStringLiteral("^Device firmware %1 -> 2.0.1, BLE firmware 1.0.0 -> 1.1.0, "
                                                   "(\\d+ min )?\\d+ s$")
                                        .arg(QRegularExpression::escape(user_before)))
                     .match(changes)
                     .hasMatch(),
                 qPrintable(changes));
        // The device manager's refresh after the images has the configuration read again.
        QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(),
                                  QString("Completed reading current configuration"), 60000);
        QVERIFY(window.state() == UIState::ConnectedIdle);
        QVERIFY(!MainWindowProbe::progress(window)->isVisible());
        QCOMPARE(fw_panel(window, UpdateableFw::UserFw)->versionCurrent(), QString("2.0.1"));
        QCOMPARE(fw_panel(window, UpdateableFw::UserFw)->hashCurrent(), manifest_hash(user_file));
        QCOMPARE(fw_panel(window, UpdateableFw::BleFw)->versionCurrent(), QString("1.1.0"));
        QCOMPARE(fw_panel(window, UpdateableFw::BleFw)->hashCurrent(), manifest_hash(ble_file));
        QCOMPARE(config_refreshes.count(), 1);  // the device manager's refresh_ui after the images
        QVERIFY(widget<QPushButton>(window, "btnProgram")->isEnabled());

        // The device now runs exactly these files.
        _responder->push_answer("Cancel");
        widget<QPushButton>(window, "btnProgram")->click();
        QCOMPARE(box_texts(*_responder).value(1),
                 QString("Confirm: The binary provided for device firmware and BLE firmware "
                         "matches the current device. Do you want to continue?"));
        QVERIFY(window.state() == UIState::ConnectedIdle);
    }

    void failed_update_on_a_virtual_tracker_allows_another_try() {
        SimProcess sim;
        QVERIFY2(sim.start({{"reset_quiet_ms", 0}, {"user", QJsonObject{{"swap_fails", true}}}}),
                 qPrintable(sim.error()));
        sim.export_ports_env();
        MainWindow window;
        connect_to_the_tracker(window);
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(window.listed_trackers().value(0).port, sim.port());
        FirmwareInputPanel* panel = fw_panel(window, UpdateableFw::UserFw);
        panel->setNewFwPath(fixture("app_2.0.1.bin"));
        panel->setChecked(true);
        QTRY_VERIFY_WITH_TIMEOUT(widget<QPushButton>(window, "btnProgram")->isEnabled(), 5000);
        _responder->boxes.clear();
        widget<QPushButton>(window, "btnProgram")->click();
        QTRY_VERIFY_WITH_TIMEOUT(window.state() != UIState::Working, 120000);
        QCOMPARE(box_texts(*_responder), QStringList{"Error: Something went wrong. Please try again\n"});
        // The logged reason, end to end: the device still runs the old image.
        QCOMPARE(_responder->boxes.first().details,
                 QString("Programming Failed. Expected v2.0.1, but the device reports v1.3.0"));
        QVERIFY(window.state() == UIState::ConnectedIdle);
        QVERIFY(widget<QPushButton>(window, "btnProgram")->isEnabled());
        QCOMPARE(panel->newFwPath(), fixture("app_2.0.1.bin"));
        QCOMPARE(panel->versionCurrent(), QString("1.3.0"));  // what the device reported after the reset
    }

    // Closing while busy asks first: Keep running leaves everything as it was; Stop asks the
    // device manager to stop and closes once the operation's end report has been handled.
    void close_while_working_asks_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("closes");
        QTest::newRow("keep running") << "Keep running" << false;
        QTest::newRow("escape keeps running") << "" << false;
        QTest::newRow("stop") << "Stop" << true;
    }
    void close_while_working_asks() {
        QFETCH(QString, answer);
        QFETCH(bool, closes);
        MainWindow window;
        window.show();
        prepare(window, true, false);
        DeviceManagerWorker* worker = MainWindowProbe::device_mgr(window);
        worker->shutdown();  // takes no request: the test reports the end itself
        widget<QPushButton>(window, "btnProgram")->click();
        QVERIFY(window.state() == UIState::Working);
        _responder->push_answer(answer);

        window.close();

        QCOMPARE(box_texts(*_responder), QStringList{"Confirm: " + MainWindow::STOP_QUESTION});
        QCOMPARE(_responder->boxes.value(0).buttons, (QStringList{"Stop", "Keep running"}));
        QVERIFY(window.isVisible());  // either way nothing closes before the end report
        QVERIFY(window.state() == UIState::Working);
        QVERIFY(MainWindowProbe::progress(window)->isVisible());
        QVERIFY(MainWindowProbe::port_scan(window)->isRunning());
        if (closes) {
            window.close();  // asked again while stopping: no second question
            QCOMPARE(_responder->boxes.size(), 1);
        }

        const QString end = closes ? update_texts::STOPPED : QString("Firmware update complete");
        // While the end box is up its event loop runs: the window must still be there to read.
        bool visible_under_box = false;
        _responder->while_shown = [&] {
            QCoreApplication::processEvents();
            visible_under_box = window.isVisible();
        };
        if (closes) emit worker->update_stopped(end);
        else emit worker->update_complete(end);
        QVERIFY(window.state() == UIState::ConnectedIdle);
        _responder->while_shown = nullptr;
        QCOMPARE(box_texts(*_responder).value(1), "Info: " + end);
        QVERIFY(visible_under_box);
        // The close waits for the end report's handler to return and its box to be answered.
        QTRY_COMPARE_WITH_TIMEOUT(window.isVisible(), !closes, 5000);
        QCOMPARE(MainWindowProbe::port_scan(window)->isRunning(), !closes);
        if (closes) return;
        window.close();  // idle: closes without asking
        QVERIFY(!window.isVisible());
        QCOMPARE(_responder->boxes.size(), 2);
    }

    // Stop reaches the device manager: the update on the virtual tracker stops before its
    // upload, and the window closes after reporting it.
    void stop_on_close_stops_the_update_on_a_virtual_tracker() {
        SimProcess sim;
        const std::unique_ptr<MainWindow> started = start_an_update_held_at_its_first_chunk(sim);
        if (!started) return;
        MainWindow& window = *started;
        _responder->push_answer("Stop");
        window.close();
        QCOMPARE(sim.release_upload(), QString("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 60000);
        QCOMPARE(box_texts(*_responder),
                 (QStringList{"Confirm: " + MainWindow::STOP_QUESTION, "Info: " + update_texts::STOPPED}));
        QVERIFY(!MainWindowProbe::device_mgr(window)->isRunning());
    }

    // Stop in the progress window stops the update on the virtual tracker and nothing else: the
    // window stays open, connected, and the next update is not stopped.
    void stop_from_the_progress_window_leaves_the_window_open() {
        SimProcess sim;
        const std::unique_ptr<MainWindow> started = start_an_update_held_at_its_first_chunk(sim);
        if (!started) return;
        MainWindow& window = *started;
        ProgressDialog* progress = MainWindowProbe::progress(window);
        QVERIFY(QTest::qWaitForWindowExposed(progress));
        _responder->push_answer("Stop");
        close_from_the_title_bar(*progress);
        QCOMPARE(sim.release_upload(), QString("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(window.state() != UIState::Working, 60000);
        QCOMPARE(box_texts(*_responder),
                 (QStringList{"Confirm: " + MainWindow::STOP_QUESTION, "Info: " + update_texts::STOPPED}));
        QVERIFY(window.state() == UIState::ConnectedIdle);
        QVERIFY(window.isVisible());
        QVERIFY(!progress->isVisible());
        QVERIFY(MainWindowProbe::device_mgr(window)->isRunning());

        _responder->boxes.clear();
        QTRY_VERIFY_WITH_TIMEOUT(widget<QPushButton>(window, "btnProgram")->isEnabled(), 5000);
        widget<QPushButton>(window, "btnProgram")->click();
        QTRY_VERIFY_WITH_TIMEOUT(window.state() == UIState::ConnectedIdle, 120000);
        QCOMPARE(box_texts(*_responder), QStringList{"Info: Firmware update complete"});
        window.close();  // idle: closes without asking
        QVERIFY(!window.isVisible());
    }

    // Stop was chosen in the progress window; closing the window then asks nothing more and
    // closes once the stopped update has reported its end.
    void close_after_a_stop_from_the_progress_window() {
        MainWindow window;
        DeviceManagerWorker* worker = nullptr;
        ProgressDialog* progress = nullptr;
        start_an_update_that_reports_nothing(window, worker, progress);
        if (QTest::currentTestFailed()) return;
        _responder->push_answer("Stop");
        close_from_the_title_bar(*progress);
        window.close();
        QCOMPARE(box_texts(*_responder), QStringList{"Confirm: " + MainWindow::STOP_QUESTION});
        QVERIFY(window.isVisible());
        emit worker->update_stopped(update_texts::STOPPED);
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 5000);
        QCOMPARE(box_texts(*_responder).value(1), "Info: " + update_texts::STOPPED);
    }

    // The update ends while the Stop question is open (its box's event loop delivers the end
    // report): the answer then is about an update that is over. Stop from the window's close
    // closes, without waiting for a stop that will not come; anything else changes nothing.
    void stop_answered_after_the_update_ended_data() {
        QTest::addColumn<bool>("from_progress_window");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("closes");
        QTest::newRow("window close, stop") << false << "Stop" << true;
        QTest::newRow("window close, keep running") << false << "Keep running" << false;
        QTest::newRow("progress window, stop") << true << "Stop" << false;
        QTest::newRow("progress window, keep running") << true << "Keep running" << false;
    }
    void stop_answered_after_the_update_ended() {
        QFETCH(bool, from_progress_window);
        QFETCH(QString, answer);
        QFETCH(bool, closes);
        MainWindow window;
        DeviceManagerWorker* worker = nullptr;
        ProgressDialog* progress = nullptr;
        start_an_update_that_reports_nothing(window, worker, progress);
        if (QTest::currentTestFailed()) return;
        bool ended = false;
        _responder->while_shown = [&] {
            if (std::exchange(ended, true)) return;
            emit worker->update_complete(QStringLiteral("Firmware update complete"));
        };
        _responder->push_answer(answer);
        _responder->push_answer("");  // the end report's box, shown once the question is answered

        if (from_progress_window) close_from_the_title_bar(*progress);
        else window.close();

        QCOMPARE(box_texts(*_responder),
                 (QStringList{"Confirm: " + MainWindow::STOP_QUESTION, "Info: Firmware update complete"}));
        QVERIFY(window.state() == UIState::ConnectedIdle);
        QTRY_COMPARE_WITH_TIMEOUT(window.isVisible(), !closes, 5000);
        if (closes) return;
        QCoreApplication::processEvents();  // a close on its way (queued) would come now
        QVERIFY(window.isVisible());
        QVERIFY(widget<QPushButton>(window, "btnProgram")->isEnabled());
        window.close();  // idle: closes without asking
        QVERIFY(!window.isVisible());
        QCOMPARE(_responder->boxes.size(), 2);
    }

    void refresh_ui_shows_the_records() {
        MainWindow window;
        report_device_firmware(window, UpdateableFw::UserFw, FwInfo{"1.3.0", "aa11"});
        report_device_firmware(window, UpdateableFw::BleFw, FwInfo{"2.0.1", "bb22"});
        StdoutCapture out;
        emit MainWindowProbe::device_mgr(window)->refresh_ui();
        QCOMPARE(out.finish(),
                 QString("!! firmware update version 0 -> 1.3.0\n!! firmware update version 1 -> 2.0.1\n"));
        QCOMPARE(fw_panel(window, UpdateableFw::UserFw)->versionCurrent(), QString("1.3.0"));
        QCOMPARE(fw_panel(window, UpdateableFw::UserFw)->hashCurrent(), QString("aa11"));
        QCOMPARE(fw_panel(window, UpdateableFw::BleFw)->hashCurrent(), QString("bb22"));
        QCOMPARE(widget<QLabel>(window, "labelSummaryVerBLEFw")->text(), QString("2.0.1"));

        // Disconnecting blanks the displays but keeps the records for the next connection.
        enter_state(window, UIState::Disconnected);
        QCOMPARE(fw_panel(window, UpdateableFw::BleFw)->versionCurrent(), QString("N/A"));
        QCOMPARE(window.firmware_tab().model().device_firmware(UpdateableFw::BleFw).ver, QString("2.0.1"));
    }

    void download_page_is_a_setting_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("opened");
        QTest::newRow("default") << QVariant() << FirmwareTabController::DEFAULT_FIRMWARE_DOWNLOAD_URL;
        QTest::newRow("stored address") << QVariant("https://fw.example.test/binaries")
                                        << "https://fw.example.test/binaries";
        QTest::newRow("not a web address")
            << QVariant("file:///bin/sh") << FirmwareTabController::DEFAULT_FIRMWARE_DOWNLOAD_URL;
    }
    void download_page_is_a_setting() {
        QFETCH(QVariant, stored);
        QFETCH(QString, opened);
        QVERIFY(FirmwareTabController::DEFAULT_FIRMWARE_DOWNLOAD_URL.endsWith("/binaries"));
        if (stored.isValid()) settings().setValue(FirmwareTabController::FIRMWARE_DOWNLOAD_URL_KEY, stored);
        UrlSink sink;
        for (const char* scheme : {"https", "http", "file"}) QDesktopServices::setUrlHandler(scheme, &sink, "open");
        MainWindow window;
        widget<QPushButton>(window, "btnDownloadBinaries")->click();
        for (const char* scheme : {"https", "http", "file"}) QDesktopServices::unsetUrlHandler(scheme);
        QCOMPARE(sink.opened, QList<QUrl>{QUrl(opened)});
        QVERIFY(_responder->boxes.isEmpty());
    }

    // No browser to open the page: the address is shown, and Copy puts it on the clipboard.
    void download_page_without_a_browser_shows_the_address() {
        QGuiApplication::clipboard()->clear();
        for (const char* scheme : {"https", "http"}) QDesktopServices::unsetUrlHandler(scheme);
        MainWindow window;
        _responder->push_answer("Copy");
        widget<QPushButton>(window, "btnDownloadBinaries")->click();
        QCOMPARE(_responder->boxes.size(), 1);
        const ScriptedResponder::Box box = _responder->boxes.first();
        QCOMPARE(box.text, "The web browser could not be opened. The firmware download page is:\n\n" +
                               FirmwareTabController::DEFAULT_FIRMWARE_DOWNLOAD_URL);
        QCOMPARE(box.buttons.size(), 2);
        QVERIFY(box.buttons.contains("Copy"));
        QCOMPARE(QGuiApplication::clipboard()->text(), FirmwareTabController::DEFAULT_FIRMWARE_DOWNLOAD_URL);
        QVERIFY(
            _log.contains("WARNING:MainWindow:Could not open " + FirmwareTabController::DEFAULT_FIRMWARE_DOWNLOAD_URL));
    }

    // An image older than the running one asks, Cancel being the default; an unknown running
    // version or an equal or newer image does not ask.
    void older_firmware_asks_first_data() {
        QTest::addColumn<QString>("user_running");
        QTest::addColumn<QString>("ble_running");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QStringList>("questions");
        QTest::addColumn<bool>("sent");
        const QString user_older = "Install the older firmware 1.3.0 over 1.10.0?";
        QTest::newRow("device firmware older, OK") << "1.10.0"
                                                   << "2.0.0" << QStringList{"OK"} << QStringList{user_older} << true;
        QTest::newRow("device firmware older, Cancel")
            << "1.10.0"
            << "2.0.0" << QStringList{"Cancel"} << QStringList{user_older} << false;
        QTest::newRow("device firmware older, Escape")
            << "1.10.0"
            << "2.0.0" << QStringList{""} << QStringList{user_older} << false;
        QTest::newRow("both older: two questions")
            << "1.10.0"
            << "3.0.0" << QStringList{"OK", "Cancel"}
            << QStringList{user_older, "Install the older firmware 2.0.1 over 3.0.0?"} << false;
        QTest::newRow("newer and equal versions") << "1.2.9"
                                                  << "2.0.1" << QStringList{} << QStringList{} << true;
        QTest::newRow("unknown running versions") << "N/A"
                                                  << "" << QStringList{} << QStringList{} << true;
        // The files carry build 0: a device that leaves its build out or writes 0 runs the same release.
        QTest::newRow("same release, build left out or 0") << "1.3.0"
                                                           << "2.0.1.0" << QStringList{} << QStringList{} << true;
    }
    void older_firmware_asks_first() {
        QFETCH(QString, user_running);
        QFETCH(QString, ble_running);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, questions);
        QFETCH(bool, sent);
        MainWindow window;
        prepare(window, true, true);
        report_device_firmware(window, UpdateableFw::UserFw, FwInfo{user_running, QString(64, 'a')});
        report_device_firmware(window, UpdateableFw::BleFw, FwInfo{ble_running, QString(64, 'b')});
        for (const QString& answer : answers) _responder->push_answer(answer);

        widget<QPushButton>(window, "btnProgram")->click();

        QStringList asked;
        for (const ScriptedResponder::Box& box : _responder->boxes) {
            asked << box.text;
            QCOMPARE(box.buttons, (QStringList{"OK", "Cancel"}));
            QCOMPARE(box.default_button, QString("Cancel"));
        }
        QCOMPARE(asked, questions);
        if (!questions.isEmpty()) QCOMPARE(_responder->boxes.first().title, QString("Older device firmware"));
        QCOMPARE(window.state() == UIState::Working, sent);
        QTest::qWait(sent ? 0 : 200);
        if (sent) QTRY_VERIFY_WITH_TIMEOUT(!requested_update().isEmpty(), 5000);
        else QCOMPARE(requested_update(), QString());
    }

    // An image with a build number against what the device lists: the device may write the build
    // as a fourth number or leave it out, and the same image must still be seen as itself.
    void build_numbered_image_data() {
        QTest::addColumn<QString>("running");
        QTest::addColumn<bool>("same_hash");
        QTest::addColumn<QString>("title");  // "" for no box: the update is requested at once
        QTest::addColumn<QString>("question");
        QTest::addColumn<QString>("shown");  // the running version in the panel
        const QString same =
            "The binary provided for device firmware matches the current device. Do you want to continue?";
        QTest::newRow("runs it, build as a fourth number") << "1.2.3.45" << true << "Confirm" << same << "1.2.3+45";
        QTest::newRow("runs it, build left out") << "1.2.3" << true << "Confirm" << same << "1.2.3";
        QTest::newRow("newer build running") << "1.2.3.46" << false << "Older device firmware"
                                             << "Install the older firmware 1.2.3+45 over 1.2.3+46?"
                                             << "1.2.3+46";
        QTest::newRow("same version, another image") << "1.2.3.45" << false << ""
                                                     << ""
                                                     << "1.2.3+45";
        QTest::newRow("older build running") << "1.2.3.44" << false << ""
                                             << ""
                                             << "1.2.3+44";
    }
    void build_numbered_image() {
        QFETCH(QString, running);
        QFETCH(bool, same_hash);
        QFETCH(QString, title);
        QFETCH(QString, question);
        QFETCH(QString, shown);
        const QString file = "app_1.2.3+45.bin";
        MainWindow window;
        choose_file(window, UpdateableFw::UserFw, file, true);
        choose_file(window, UpdateableFw::BleFw, BLE_FILE, false);
        FirmwareInputPanel* panel = fw_panel(window, UpdateableFw::UserFw);
        QCOMPARE(panel->versionNew(), QString("1.2.3+45"));
        enter_state(window, UIState::ConnectedIdle);
        report_device_firmware(window, UpdateableFw::UserFw,
                               FwInfo{running, same_hash ? manifest_hash(file) : QString(64, 'e')});
        emit MainWindowProbe::device_mgr(window)->refresh_ui();
        QCOMPARE(panel->versionCurrent(), shown);
        _responder->push_answer("Cancel");

        widget<QPushButton>(window, "btnProgram")->click();

        if (title.isEmpty()) {
            QVERIFY(_responder->boxes.isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(!requested_update().isEmpty(), 5000);
            return;
        }
        QCOMPARE(_responder->boxes.size(), 1);
        QCOMPARE(_responder->boxes.first().title, title);
        QCOMPARE(_responder->boxes.first().text, question);
        QVERIFY(window.state() == UIState::ConnectedIdle);
        QTest::qWait(200);
        QCOMPARE(requested_update(), QString());
    }
};

// The .moc include below has to stay, because the classes with Q_OBJECT are defined in this source
// file and not in a header.
int main(int argc, char** argv) { return run_window_test<TestMainWindow>(argc, argv); }

#include "test_main_window_firmware.moc"
