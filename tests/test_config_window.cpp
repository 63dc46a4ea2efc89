// The main window's side of the configuration tab: the tab itself, the handlers of its reports,
// and the configuration read after connecting to a virtual tracker.
#include "gui/common_dialogs.h"
#include "gui/config_tab.h"
#include "gui/progress_dialog.h"
#include "main_window_test_support.h"
#include "support/clock.h"
#include "support/config_fake_device.h"
#include "support/log_capture.h"
#include "support/logging.h"
#include "support/port_wait_clock.h"
#include "support/scripted_responder.h"
#include "support/sim_process.h"
#include "ui_progress_dialog.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableWidget>
#include <QtTest>

using namespace window_test;

namespace {

// Reads the connection label, which is separate from the passing message that the tests take from
// window.statusBar().
QString status(const MainWindow& window) { return widget<QLabel>(window, "labelStatus")->text(); }

// Lets a test look at the window at the moment a box is shown.
class WatchingResponder : public ScriptedResponder {
public:
    // Optional hook, set per test. While it is empty, boxes go straight to the scripted answer.
    std::function<void(const QMessageBox&)> on_box;
    QAbstractButton* answer(QMessageBox& box) override {
        // The hook has to run before the base class picks an answer, so that the test sees the
        // window with the box still unanswered.
        if (on_box) on_box(box);
        return ScriptedResponder::answer(box);
    }
};

}  // namespace

// Each test builds its own MainWindow and either emits the tab's signals by hand, reads from a
// fake device, or drives a simulated tracker. The clock lasts for the whole run, while the log,
// the responder and the ports file are reset in init() before every test.
class TestConfigWindow : public QObject {
    Q_OBJECT

    LogCapture _log;
    // The connect switches the virtual tracker's UART: its port really goes away for a while.
    PortWaitClock _clock;
    // Made anew for each test, because the tests count the recorded boxes and index them from 0.
    std::unique_ptr<WatchingResponder> _responder;
    PortsFile _ports;

private slots:
    // The clock is installed as a plain pointer to a member, so cleanupTestCase() takes it out
    // again before this object goes.
    void initTestCase() { tw::set_clock(&_clock); }
    void cleanupTestCase() { tw::set_clock(nullptr); }
    void init() {
        _log.clear();
        _responder = std::make_unique<WatchingResponder>();
        // Each test starts from an empty port list. The simulator test puts its own ports in place
        // before it builds its window.
        _ports.write({});
        _ports.export_env();
    }
    void cleanup() { _responder.reset(); }

    void configuration_is_the_last_tab() {
        MainWindow window;
        QTabWidget* tabs = widget<QTabWidget>(window, "tabWidgetLeft");
        QCOMPARE(tabs->tabText(tabs->count() - 1), "Configuration");
        QCOMPARE(tabs->widget(tabs->count() - 1), config_tab(window));
        // The tab must share the window's device manager worker; a second one would not have the
        // connection the window opened.
        QCOMPARE(config_tab(window)->device_mgr_worker(), MainWindowProbe::device_mgr(window));
    }

    // The window's reactions to the tab's reports, each report as the tab emits it.
    void handlers_follow_the_reports() {
        MainWindow window;
        ConfigTabController& tab = config_tab(window)->controller();
        // Start from connected and idle, so that the change to Working below can only come from
        // the progress report.
        enter_state(window, UIState::ConnectedIdle);
        emit tab.config_progress("Reading configuration");
        QCOMPARE(window.state(), UIState::Working);
        QCOMPARE(_responder->progress_labels.last(), "Reading configuration");
        QVERIFY(MainWindowProbe::progress(window)->isVisible());
        // The arguments are minimum, maximum and value: 0, 4, 2 gives a bar that ends at 4 and
        // stands at 2.
        emit tab.program_file_progress(0, 4, 2);
        QCOMPARE(MainWindowProbe::progress(window)->ui()->progressBar->maximum(), 4);
        QCOMPARE(MainWindowProbe::progress(window)->ui()->progressBar->value(), 2);
        // This report carries its own label as well, so the text changes together with the bar,
        // here to 4 of 6.
        emit tab.config_read_progress("Reading Device Label (2 of 3)", 0, 6, 4);
        QCOMPARE(MainWindowProbe::progress(window)->ui()->progressBar->maximum(), 6);
        QCOMPARE(MainWindowProbe::progress(window)->ui()->progressBar->value(), 4);
        QCOMPARE(MainWindowProbe::progress(window)->labelText(), "Reading Device Label (2 of 3)");
        // Completion goes to the status bar and opens no box; the count of two boxes further down
        // relies on that.
        emit tab.config_complete("Completed reading current configuration");
        QCOMPARE(window.state(), UIState::ConnectedIdle);
        QVERIFY(!MainWindowProbe::progress(window)->isVisible());
        QCOMPARE(window.statusBar()->currentMessage(), "Completed reading current configuration");

        // Makes the window busy again, otherwise the return to idle after the update would prove
        // nothing. The same is done before the failure.
        emit tab.config_progress("Updating config: Gps Fix Timeout");
        emit tab.config_updated("Gps Fix Timeout", "5");
        QCOMPARE(window.state(), UIState::ConnectedIdle);
        QVERIFY(!MainWindowProbe::progress(window)->isVisible());
        emit tab.config_progress("Updating config: Gps Fix Timeout");
        emit tab.config_failed("Gps Fix Timeout", "Failed to set value, please try again",
                               "No response from the device within 8 s (3 tries).");
        QCOMPARE(window.state(), UIState::ConnectedIdle);
        // One box for the update and one for the failure, in that order.
        QCOMPARE(_responder->boxes.size(), 2);
        QCOMPARE(_responder->boxes[0].icon, QMessageBox::Information);
        QCOMPARE(_responder->boxes[0].text, "Gps Fix Timeout config updated");
        QCOMPARE(_responder->boxes[1].icon, QMessageBox::Critical);
        QCOMPARE(_responder->boxes[1].text,
                 "Gps Fix Timeout config update failed: Failed to set value, please try again");
        // The cause stays out of the main text and goes into the informative text; the log line
        // puts both together, with the cause in parentheses.
        QCOMPARE(_responder->boxes[1].informative, "No response from the device within 8 s (3 tries).");
        QVERIFY(_log.contains("INFO:MainWindow:Gps Fix Timeout config updated"));
        QVERIFY(
            _log.contains("INFO:MainWindow:Gps Fix Timeout config update failed: Failed to set value, please "
                          "try again (No response from the device within 8 s (3 tries).)"));

        emit tab.config_value_read("Gps Fix Timeout", "120");
        QVERIFY(_log.contains("INFO:MainWindow:Config value read: Gps Fix Timeout = 120"));

        // A programming run that wrote nothing is a warning, not information.
        emit tab.config_progress("Programming configuration file");
        emit tab.warning_message("Results: Programming Configuration File\n\nSuccess: 0\nFailures: 1");
        QCOMPARE(window.state(), UIState::ConnectedIdle);
        QCOMPARE(_responder->boxes.last().icon, QMessageBox::Warning);
        QVERIFY(!MainWindowProbe::progress(window)->isVisible());

        // Only a window that was busy returns to idle.
        enter_state(window, UIState::Disconnected);
        // The third argument, the cause, is empty here. Going to ConnectedIdle would present a
        // window without a device as connected.
        emit tab.config_failed("Gps Fix Timeout", "Failed to read value, please click on refresh", "");
        QCOMPARE(window.state(), UIState::Disconnected);
    }

    // A read where no value comes back (old firmware without a shell over SMP after an update):
    // one error box with the cause and what to do, every row showing "Error", the count in the
    // status bar, and no "Completed".
    void failed_reads_end_in_one_box() {
        MainWindow window;
        auto device = std::make_shared<FakeConfigDevice>();
        device->add("gps_fix_timeout", 1, "uint16_t", 2, "120");
        device->add("device_label", 2, "string", 8, "Truck 7");
        device->add("report_interval", 3, "uint32_t", 4, "600");
        device->no_shell = true;
        // The fake has to be in place before the refresh, which reads through it.
        config_tab(window)->controller().set_config_device(device);
        enter_state(window, UIState::ConnectedIdle);
        // Runs the event loop until the whole refresh has finished, so the checks below see its
        // end state.
        QCoro::waitFor(config_tab(window)->refresh_config());

        QCOMPARE(_responder->boxes.size(), 1);
        const ScriptedResponder::Box box = _responder->boxes.first();
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.text, "Failed to read value, please click on refresh");
        // The three values failed for the same reason, so their names are joined in front of one
        // cause. The details keep one line per value.
        QCOMPARE(box.informative,
                 "Gps Fix Timeout, Device Label, Report Interval: The device firmware has no shell over SMP.\n"
                 "Refresh cannot help: update the device firmware to a version that offers configuration.");
        QCOMPARE(box.details,
                 "Gps Fix Timeout: The device firmware has no shell over SMP\n"
                 "Device Label: The device firmware has no shell over SMP\n"
                 "Report Interval: The device firmware has no shell over SMP");
        auto* table = config_tab(window)->findChild<QTableWidget*>("configTable");
        // Rows stay in the table even though none of their values could be read.
        QCOMPARE(table->rowCount(), 3);
        for (int row = 0; row < 3; ++row) QCOMPARE(table->item(row, 1)->text(), "Error");
        QCOMPARE(window.statusBar()->currentMessage(), "Read 0 of 3 configuration values");
        QCOMPARE(window.state(), UIState::ConnectedIdle);
        QVERIFY(!MainWindowProbe::progress(window)->isVisible());
    }

    void configuration_read_follows_the_connected_box() {
        // Declared before the window, so it is destroyed after it and the simulator outlives the
        // window's use of its ports.
        SimProcess sim;
        QVERIFY2(sim.start({}), qPrintable(sim.error()));
        sim.export_ports_env();
        MainWindow window;
        ConfigTabController* tab = &config_tab(window)->controller();
        auto* table = config_tab(window)->findChild<QTableWidget*>("configTable");
        QSignalSpy reading(tab, &ConfigTabController::config_progress);
        // -1 means the box has not appeared yet; 0 means it appeared before any configuration
        // progress was reported.
        int progress_at_box = -1;
        _responder->on_box = [&](const QMessageBox& box) {
            if (box.text() == "Device connected") progress_at_box = int(reading.size());
        };
        QTRY_COMPARE_WITH_TIMEOUT(combo_items(window).size(), 3, 10000);
        widget<QComboBox>(window, "comboBoxPorts")->setCurrentIndex(2);
        // Qt emits activated() only for a user's choice, not for setCurrentIndex(), so the test
        // emits it itself to start the connect.
        emit widget<QComboBox>(window, "comboBoxPorts")->activated(2);

        QTRY_VERIFY_WITH_TIMEOUT(progress_at_box >= 0, 60000);
        QCOMPARE(progress_at_box, 0);  // nothing read while the box was open
        QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(),
                                  QString("Completed reading current configuration"), 60000);
        QCOMPARE(reading.value(0).value(0).toString(), "Reading configuration");
        QCOMPARE(status(window), "Connected");
        QCOMPARE(table->rowCount(), 11);
        // Column 1 holds the value read; in the same row, column 2 holds the editor and column 3
        // the Set button.
        QCOMPARE(table->item(0, 1)->text(), "120");

        // One Set through the window: busy while it runs, then the confirmation box.
        qobject_cast<QLineEdit*>(table->cellWidget(0, 2))->setText("90");
        qobject_cast<QPushButton*>(table->cellWidget(0, 3))->click();
        // Compares the latest box, since the connect has already shown at least one.
        QTRY_COMPARE_WITH_TIMEOUT(_responder->boxes.last().text, QString("Gps Fix Timeout config updated"), 30000);
        QCOMPARE(status(window), "Connected");
        // The row shows the new value, 90 instead of 120, without a refresh by the test.
        QCOMPARE(table->item(0, 1)->text(), "90");

        widget<QPushButton>(window, "btnDisconnect")->click();
        // Checked without waiting: the table is emptied during the click itself, while the
        // disconnect message may take longer.
        QCOMPARE(table->rowCount(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(window.statusBar()->currentMessage() == "Device disconnected", 30000);
    }
};

// Widgets need a QApplication, which this macro creates. The moc file is included below because
// the Q_OBJECT class lives in this source file.
QTEST_MAIN(TestConfigWindow)
#include "test_config_window.moc"
