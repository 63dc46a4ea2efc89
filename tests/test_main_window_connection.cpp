// The main window's state machine and connection flow with the real workers: the port list from
// the port scan, connecting to a virtual tracker and disconnecting, a failing connection, the
// control table, worker restarts and the close sequence.
#include "device/workers/device_mgr_worker.h"
#include "device/workers/file_info_worker.h"
#include "gui/common_dialogs.h"
#include "gui/diagnostics.h"
#include "gui/progress_dialog.h"
#include "main_window_test_support.h"
#include "support/clock.h"
#include "support/log_capture.h"
#include "support/logging.h"
#include "support/scripted_responder.h"
#include "support/sim_process.h"
#include "support/test_clocks.h"
#include "support/window_test_main.h"
#include "ui_firmware_input_panel.h"
#include "ui_progress_dialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtTest>
#include <csignal>

using namespace window_test;
using namespace std::chrono_literals;

namespace {

// The two fixed entries at the top of the selector: the placeholder at index 0 and a separator
// with empty text at index 1. The first tracker is therefore at index 2, the number the tests pass
// to pick().
const QStringList NO_DEVICES{"Select Device", ""};

void pick(MainWindow& window, int index) {
    QComboBox* combo = widget<QComboBox>(window, "comboBoxPorts");
    combo->setCurrentIndex(index);
    emit combo->activated(index);  // what the user's choice in the list reports
}

QString status(const MainWindow& window) { return widget<QLabel>(window, "labelStatus")->text(); }

const QChar WORD_JOINER(0x2060);

// The lines of the tooltip on screen as Qt lays them out in its width, as read.
QStringList shown_tooltip_lines() {
    QLabel* tip = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "qtooltip_label" && widget->isVisible()) tip = qobject_cast<QLabel*>(widget);
    if (!tip) return {};
    QTextDocument document;
    document.setDefaultFont(tip->font());
    document.setHtml(tip->text());
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(QTextOption::WordWrap);  // as QLabel wraps
    document.setDefaultTextOption(option);
    document.setTextWidth(tip->contentsRect().width() - 2 * tip->margin());
    document.size();  // lays it out
    QStringList lines;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (int i = 0; i < block.layout()->lineCount(); ++i) {
            const QTextLine line = block.layout()->lineAt(i);
            lines << block.text().mid(line.textStart(), line.textLength()).remove(WORD_JOINER).trimmed();
        }
    return lines;
}

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

    LogCapture _log;
    // Installed for the whole class, so time that a test adds with sleep() stays added. Tests
    // compare differences, not absolute times.
    WindowTestClock _clock;
    std::unique_ptr<ScriptedResponder> _responder;
    PortsFile _ports;

private slots:
    void initTestCase() { tw::set_clock(&_clock); }
    void cleanupTestCase() { tw::set_clock(nullptr); }
    // A new responder starts with no recorded boxes or labels. The ports file is emptied and
    // exported again for each test, because tests with a simulated tracker point the environment
    // at that tracker's own list.
    void init() {
        _log.clear();
        _responder = std::make_unique<ScriptedResponder>();
        _ports.write({});
        _ports.export_env();
    }
    void cleanup() { _responder.reset(); }

    // Each entry names its tracker's number and serial number; a tracker keeps its number while
    // another is unplugged.
    void port_list_numbers_trackers_and_names_their_serials() {
        _ports.write({{"/dev/tw-a", 0x0403, 0x6015}, {"/dev/ttyOther", 0x0403, 0x6001}, {"/dev/tw-b", 0x0403, 0x6015}});
        MainWindow window;
        QTRY_COMPARE_WITH_TIMEOUT(combo_items(window),
                                  (NO_DEVICES + QStringList{"Quorvel TrailWren 1 (TW1)", "Quorvel TrailWren 2 (TW3)"}),
                                  10000);
        QVERIFY(widget<QComboBox>(window, "comboBoxPorts")->itemData(1, Qt::AccessibleDescriptionRole).toString() ==
                "separator");
        QCOMPARE(widget<QComboBox>(window, "comboBoxPorts")->currentIndex(), 0);

        // (The serial numbers go by the place in the file: tw-b stays TW3.)
        _ports.write(
            {{"/dev/ttyOther", 0x0403, 0x6001}, {"/dev/ttyOther2", 0x0403, 0x6001}, {"/dev/tw-b", 0x0403, 0x6015}});
        QTRY_COMPARE_WITH_TIMEOUT(combo_items(window), NO_DEVICES + QStringList{"Quorvel TrailWren 2 (TW3)"}, 10000);
        QCOMPARE(window.listed_trackers().value(0).port, QString("/dev/tw-b"));
        _ports.write({});
        QTRY_COMPARE_WITH_TIMEOUT(combo_items(window), NO_DEVICES, 10000);
    }

    void rebuild_keeps_the_entry_whose_name_is_unchanged() {
        MainWindow window;
        QComboBox* combo = widget<QComboBox>(window, "comboBoxPorts");
        MainWindowProbe::port_scan(window)->shutdown();  // the list is driven by hand here
        QSignalSpy activated(combo, &QComboBox::activated);

        emit MainWindowProbe::port_scan(window)->found_devices({{"/dev/a", "Quorvel TrailWren", ""}});
        combo->setCurrentIndex(2);
        emit MainWindowProbe::port_scan(window)->found_devices({{"/dev/a2", "Quorvel TrailWren", ""}});
        QCOMPARE(combo->currentText(), QString("Quorvel TrailWren"));
        // Not connected, a second tracker renaming the first shows the placeholder again.
        emit MainWindowProbe::port_scan(window)->found_devices(
            {{"/dev/a2", "Quorvel TrailWren 1", ""}, {"/dev/b", "Quorvel TrailWren 2", ""}});
        QCOMPARE(combo->currentIndex(), 0);
        QCOMPARE(activated.count(), 0);  // rebuilds never connect or disconnect

        combo->showPopup();
        QVERIFY(combo->view()->isVisible());
        emit MainWindowProbe::port_scan(window)->found_devices({});
        QCOMPARE(combo_items(window), (NO_DEVICES + QStringList{"Quorvel TrailWren 1", "Quorvel TrailWren 2"}));
        combo->hidePopup();
        emit MainWindowProbe::port_scan(window)->found_devices({});
        QCOMPARE(combo_items(window), NO_DEVICES);
        QVERIFY(window.state() == UIState::Disconnected);
    }

    void controls_follow_the_state_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("selector");
        QTest::addColumn<bool>("disconnect");
        QTest::addColumn<bool>("editing");
        QTest::newRow("disconnected") << int(UIState::Disconnected) << "Not Connected" << true << false << true;
        QTest::newRow("working") << int(UIState::Working) << "Busy" << false << false << false;
        QTest::newRow("connected") << int(UIState::ConnectedIdle) << "Connected" << true << true << true;
    }
    void controls_follow_the_state() {
        QFETCH(int, state);
        QFETCH(QString, label);
        QFETCH(bool, selector);
        QFETCH(bool, disconnect);
        QFETCH(bool, editing);
        MainWindow window;
        // A selected, validated image, so that only the state decides about "Program".
        for (UpdateableFw fw : {UpdateableFw::UserFw, UpdateableFw::BleFw}) {
            fw_panel(window, fw)->setChecked(true);  // an unchecked panel disables its contents itself
            emit fw_panel(window, fw)->fw_validated(true);
        }
        report_device_firmware(window, UpdateableFw::UserFw, FwInfo{"1.0.0", "aa"});
        fw_panel(window, UpdateableFw::UserFw)->setVersionCurrent("1.0.0");
        window.modem_fw_flow().set_modem_fw_version("nrf9151_1.0.0");

        enter_state(window, UIState(state));
        QCOMPARE(status(window), label);
        QCOMPARE(widget<QComboBox>(window, "comboBoxPorts")->isEnabled(), selector);
        QCOMPARE(widget<QPushButton>(window, "btnDisconnect")->isEnabled(), disconnect);
        for (UpdateableFw fw : {UpdateableFw::UserFw, UpdateableFw::BleFw}) {
            QCOMPARE(fw_panel(window, fw)->ui()->lineEditFwFile->isEnabled(), editing);
            QCOMPARE(fw_panel(window, fw)->ui()->btnBrowseFwFile->isEnabled(), editing);
        }
        QCOMPARE(widget<QLineEdit>(window, "lineEditModemFirmware")->isEnabled(), editing);
        QCOMPARE(widget<QPushButton>(window, "browseModemFirmwareButton")->isEnabled(), editing);
        QCOMPARE(widget<QPushButton>(window, "btnProgram")->isEnabled(), UIState(state) == UIState::ConnectedIdle);
        QVERIFY(!widget<QPushButton>(window, "programModemFirmwareButton")->isEnabled());
        QVERIFY(!widget<QPushButton>(window, "programNetworkInfoButton")->isEnabled());
        // Only entering "Not Connected" blanks the device's records and displays.
        const bool blanked = UIState(state) == UIState::Disconnected;
        QCOMPARE(fw_panel(window, UpdateableFw::UserFw)->versionCurrent(), blanked ? QString("N/A") : QString("1.0.0"));
        QCOMPARE(window.modem_fw_flow().modem_fw_version().ver, blanked ? QString("N/A") : QString("nrf9151_1.0.0"));
        QCOMPARE(window.firmware_tab().model().device_firmware(UpdateableFw::UserFw).ver,
                 QString("1.0.0"));  // kept for the next connection
    }

    // "Program" needs UIState::ConnectedIdle, at least one selected panel and a valid file in every
    // selected one; real files give the validity here.
    void program_needs_every_selected_image_valid_data() {
        QTest::addColumn<bool>("user_checked");
        QTest::addColumn<QString>("user_file");
        QTest::addColumn<bool>("ble_checked");
        QTest::addColumn<QString>("ble_file");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("nothing selected") << false << "app_1.0.0.bin" << false << "app_1.1.0.bin" << false;
        QTest::newRow("device firmware valid") << true << "app_1.0.0.bin" << false << "bad_magic.bin" << true;
        QTest::newRow("device firmware invalid") << true << "bad_magic.bin" << false << "app_1.1.0.bin" << false;
        QTest::newRow("BLE only, device file invalid") << false << "bad_magic.bin" << true << "app_1.1.0.bin" << true;
        QTest::newRow("both, one invalid") << true << "app_1.0.0.bin" << true << "bad_empty.bin" << false;
        QTest::newRow("both valid") << true << "app_1.0.0.bin" << true << "app_1.1.0.bin" << true;
    }
    void program_needs_every_selected_image_valid() {
        QFETCH(bool, user_checked);
        QFETCH(QString, user_file);
        QFETCH(bool, ble_checked);
        QFETCH(QString, ble_file);
        QFETCH(bool, enabled);
        MainWindow window;
        enter_state(window, UIState::ConnectedIdle);
        choose_file(window, UpdateableFw::UserFw, user_file, user_checked);
        choose_file(window, UpdateableFw::BleFw, ble_file, ble_checked);
        QCOMPARE(widget<QPushButton>(window, "btnProgram")->isEnabled(), enabled);
        enter_state(window, UIState::Working);
        QVERIFY(!widget<QPushButton>(window, "btnProgram")->isEnabled());
    }

    void connect_and_disconnect_with_a_virtual_tracker() {
        SimProcess sim;
        QVERIFY2(sim.start({{"user", QJsonObject{{"image_file", fixture("app_1.3.0.bin")}}}}), qPrintable(sim.error()));
        sim.export_ports_env();
        MainWindow window;
        QTRY_COMPARE_WITH_TIMEOUT(combo_items(window), NO_DEVICES + QStringList{"Quorvel TrailWren 1 (TW000001)"},
                                  10000);
        const QString title = window.windowTitle();

        pick(window, 2);
        QCOMPARE(status(window), QString("Busy"));
        QCOMPARE(_responder->progress_labels, QStringList{"Connecting"});
        QVERIFY(
            _log.contains(QStringLiteral("INFO:MainWindow:Connecting to Quorvel TrailWren 1 on %1").arg(sim.port())));
        QTRY_COMPARE_WITH_TIMEOUT(status(window), QString("Connected"), 60000);
        QCOMPARE(box_texts(*_responder), QStringList{"Info: Device connected"});
        // Once the box is closed the configuration tab reads the device's configuration.
        QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(),
                                  QString("Completed reading current configuration"), 60000);
        QCOMPARE(_responder->progress_labels, (QStringList{"Connecting", "Reading configuration"}));
        QCOMPARE(status(window), QString("Connected"));
        QVERIFY(!MainWindowProbe::progress(window)->isVisible());
        FirmwareInputPanel* user = fw_panel(window, UpdateableFw::UserFw);
        QCOMPARE(user->versionCurrent(), QString("1.3.0"));
        QCOMPARE(user->hashCurrent(), manifest_hash("app_1.3.0.bin"));
        QCOMPARE(window.firmware_tab().model().device_firmware(UpdateableFw::UserFw),
                 (FwInfo{"1.3.0", manifest_hash("app_1.3.0.bin")}));
        QCOMPARE(fw_panel(window, UpdateableFw::BleFw)->versionCurrent(), QString("1.0.0"));
        QCOMPARE(fw_panel(window, UpdateableFw::BleFw)->hashCurrent(), sim_image_hash("1.0.0"));
        QCOMPARE(widget<QLabel>(window, "currentModemVer")->text(), QString("nrf9151-ntn_1.0.1"));
        QCOMPARE(widget<QLabel>(window, "currentNetworkInfoVer")->text(), QString("1"));
        QCOMPARE(widget<QLabel>(window, "currentNetworkInfoSHAhash")->text(), sim_default_network_info_hash());
        QVERIFY(widget<QPushButton>(window, "btnDisconnect")->isEnabled());
        QVERIFY(_log.contains("INFO:MainWindow:Device connected"));
        QCOMPARE(window.windowTitle(), title + " - TW000001");

        // "Select Device" disconnects through the progress window.
        pick(window, 0);
        QCOMPARE(status(window), QString("Busy"));
        QCOMPARE(_responder->progress_labels.last(), QString("Disconnecting"));
        QTRY_COMPARE_WITH_TIMEOUT(status(window), QString("Not Connected"), 30000);
        QCOMPARE(window.statusBar()->currentMessage(), QString("Device disconnected"));
        QCOMPARE(window.windowTitle(), title);
        QCOMPARE(user->versionCurrent(), QString("N/A"));
        QCOMPARE(user->hashCurrent(), QString("N/A"));
        QCOMPARE(widget<QLabel>(window, "currentModemVer")->text(), QString("N/A"));
        QCOMPARE(widget<QLabel>(window, "currentNetworkInfoVer")->text(), QString("N/A"));
        QVERIFY(!MainWindowProbe::device_mgr(window)->get_device_connected());

        // Connect again, then the Disconnect button: "Not Connected" at once, no progress window.
        // A UART switch re-enumerates the tracker, possibly under a new name: pick what the scan lists now.
        QTRY_COMPARE_WITH_TIMEOUT(window.listed_trackers().value(0).port, sim.wait_for_port(), 10000);
        pick(window, 2);
        QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(),
                                  QString("Completed reading current configuration"), 60000);
        QCOMPARE(status(window), QString("Connected"));
        window.statusBar()->clearMessage();
        const int progress_windows = _responder->progress_labels.size();
        widget<QPushButton>(window, "btnDisconnect")->click();
        QCOMPARE(status(window), QString("Not Connected"));
        QCOMPARE(widget<QComboBox>(window, "comboBoxPorts")->currentIndex(), 0);
        QCOMPARE(user->versionCurrent(), QString("N/A"));
        QCOMPARE(_responder->progress_labels.size(), progress_windows);
        QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(), QString("Device disconnected"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!MainWindowProbe::device_mgr(window)->get_device_connected(), 10000);
    }

    // Connecting switches the UART: the virtual tracker withdraws its port for longer than a
    // scan interval and lists it again under a new name, as an FT-X re-enumerates. Over repeated
    // connects the selector shows the tracker all along.
    void selector_keeps_the_connected_tracker_through_reenumeration() {
        SimProcess sim;
        QVERIFY2(sim.start({{"reenumerate_ms", 1500}}), qPrintable(sim.error()));
        sim.export_ports_env();
        MainWindow window;
        QComboBox* combo = widget<QComboBox>(window, "comboBoxPorts");
        const QString entry = "Quorvel TrailWren 1 (TW000001)";
        QTRY_COMPARE_WITH_TIMEOUT(combo_items(window), NO_DEVICES + QStringList{entry}, 10000);
        // Connected after the window's own handler: each report is seen once the list is rebuilt.
        int missed = 0;
        QStringList shown;
        connect(MainWindowProbe::port_scan(window), &PortScanWorker::found_devices, &window,
                [&](const QList<FoundDevice>& report) {
                    if (window.state() == UIState::Disconnected) return;
                    if (report.isEmpty()) ++missed;
                    shown << combo->currentText();
                });
        for (int attempt = 0; attempt < 3; ++attempt) {
            QTRY_COMPARE_WITH_TIMEOUT(window.listed_trackers().value(0).port, sim.wait_for_port(), 10000);
            window.statusBar()->clearMessage();
            pick(window, 2);
            QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(),
                                      QString("Completed reading current configuration"), 60000);
            QCOMPARE(status(window), QString("Connected"));
            QCOMPARE(combo->currentText(), entry);
        }
        QVERIFY2(missed > 0, "no scan fell into a re-enumeration");
        QCOMPARE(shown.count(entry), shown.size());

        // Disconnected, the list is rebuilt by its texts again.
        widget<QPushButton>(window, "btnDisconnect")->click();
        emit MainWindowProbe::port_scan(window)->found_devices({});
        QCOMPARE(combo_items(window), NO_DEVICES);
    }

    // Linux names a tracker's port by its id, a long path: the selector entry's tooltip shows it
    // whole, where Qt would break it at its slashes and hyphens, on one line.
    void selector_tooltip_keeps_the_port_path_whole() {
        MainWindow window;
        window.show();
        const QString port = "/dev/serial/by-id/usb-Quorvel_TrailWren_TW000202-if00-port0";
        emit MainWindowProbe::port_scan(window)->found_devices(
            {FoundDevice{.port = port, .name = "Quorvel TrailWren", .serial = "TW000202"}});
        auto* combo = widget<QComboBox>(window, "comboBoxPorts");
        combo->showPopup();
        const auto hide = qScopeGuard([combo] { combo->hidePopup(); });
        QAbstractItemView* view = combo->view();
        QTRY_VERIFY(view->isVisible());
        const QPoint at = view->visualRect(view->model()->index(2, 0)).center();
        QHelpEvent event(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
        QApplication::sendEvent(view->viewport(), &event);
        // One line: Qt wraps a rich tooltip narrower than this.
        QCOMPARE(shown_tooltip_lines(), QStringList{"Serial number TW000202, port " + port});
    }

    // Two trackers on a hub: each entry says which is which, and connecting to the first (its
    // BLE read re-enumerates it, and the scan then lists it second) keeps its entry, name and
    // place, while the other keeps its own.
    void two_trackers_keep_their_entries_through_a_ble_read() {
        SimProcess first;
        QVERIFY2(first.start({{"serial", "TW000001"}, {"reenumerate_ms", 1500}}), qPrintable(first.error()));
        SimProcess second(first.ports_file());
        QVERIFY2(second.start({{"serial", "TW000002"}}), qPrintable(second.error()));
        first.export_ports_env();
        MainWindow window;
        QComboBox* combo = widget<QComboBox>(window, "comboBoxPorts");
        const QStringList both =
            NO_DEVICES + QStringList{"Quorvel TrailWren 1 (TW000001)", "Quorvel TrailWren 2 (TW000002)"};
        QTRY_COMPARE_WITH_TIMEOUT(combo_items(window), both, 10000);
        // As read: the tooltip's invisible joiners keep its port path whole.
        const auto identity_of = [combo](int index, int role) {
            return combo->itemData(index, role).toString().remove(WORD_JOINER);
        };
        const QString first_identity = "Serial number TW000001, port " + first.port();
        QCOMPARE(identity_of(2, Qt::ToolTipRole), first_identity);
        QCOMPARE(identity_of(2, Qt::AccessibleDescriptionRole), first_identity);
        const QString second_identity = "Serial number TW000002, port " + second.port();
        QCOMPARE(identity_of(3, Qt::ToolTipRole), second_identity);
        QCOMPARE(widget<QLabel>(window, "labelDeviceIdentity")->text(), QString());

        int listed_second = 0;  // reports in which the scan itself listed the first tracker second
        QStringList shown;
        connect(MainWindowProbe::port_scan(window), &PortScanWorker::found_devices, &window,
                [&](const QList<FoundDevice>& devices) {
                    if (window.state() == UIState::Disconnected) return;
                    if (devices.size() == 2 && devices.at(1).serial == "TW000001") ++listed_second;
                    shown << combo->currentText() + " | " + combo_items(window).join(", ");
                });
        pick(window, 2);
        QCOMPARE(widget<QLabel>(window, "labelDeviceIdentity")->text(), "S/N TW000001 on " + first.port());
        QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(),
                                  QString("Completed reading current configuration"), 60000);
        QCOMPARE(status(window), QString("Connected"));
        QTRY_VERIFY_WITH_TIMEOUT(listed_second > 0, 10000);
        const QString expected_shown = "Quorvel TrailWren 1 (TW000001) | " + both.join(", ");
        QStringList odd = shown;
        odd.removeAll(expected_shown);
        QVERIFY2(odd.isEmpty(), qPrintable(odd.join("\n")));
        // The tooltips and the window follow the tracker to its new port.
        const QString moved_port = first.wait_for_port();
        QTRY_COMPARE_WITH_TIMEOUT(identity_of(2, Qt::ToolTipRole), "Serial number TW000001, port " + moved_port, 5000);
        QCOMPARE(identity_of(3, Qt::ToolTipRole), second_identity);
        QCOMPARE(widget<QLabel>(window, "labelDeviceIdentity")->text(), "S/N TW000001 on " + moved_port);
        QCOMPARE(widget<QLabel>(window, "labelDeviceIdentity")->accessibleName(),
                 "Connected tracker: Serial number TW000001, port " + moved_port);

        widget<QPushButton>(window, "btnDisconnect")->click();
        QCOMPARE(widget<QLabel>(window, "labelDeviceIdentity")->text(), QString());
    }

    // The virtual tracker goes away in the middle of an upload: the update ends with the cause,
    // the window goes to "Not Connected" and keeps the tracker's entry, marked. Back with the same
    // serial number, it is connected again by itself, and the update is not run again. Gone while
    // idle, the port watch's report ends the session with a line in the status bar.
    void unplugged_tracker_ends_the_session_and_is_connected_again_when_back() {
        auto sim = std::make_unique<SimProcess>();
        // A slow line, so that the 200 kB upload is still running when the tracker goes.
        QVERIFY2(
            sim->start({{"serial", "TW000077"}, {"user", QJsonObject{{"version", "1.0.0"}}}}, {"--baud", "115200"}),
            qPrintable(sim->error()));
        sim->export_ports_env();
        MainWindow window;
        QComboBox* combo = widget<QComboBox>(window, "comboBoxPorts");
        connect_to_the_tracker(window);
        if (QTest::currentTestFailed()) return;
        FirmwareInputPanel* panel = fw_panel(window, UpdateableFw::UserFw);
        panel->setNewFwPath(fixture("app_200k_1.2.3+45.bin"));
        panel->setChecked(true);
        QTRY_VERIFY_WITH_TIMEOUT(widget<QPushButton>(window, "btnProgram")->isEnabled(), 5000);
        _responder->boxes.clear();
        bool gone = false;
        connect(MainWindowProbe::device_mgr(window), &DeviceManagerWorker::update_progress, &window,
                [&](int, int total, int value) {
                    if (gone || total <= 0 || value <= 0 || sim->process_id() <= 0) return;
                    gone = true;
                    ::kill(pid_t(sim->process_id()), SIGTERM);  // it withdraws its port and ends
                });
        widget<QPushButton>(window, "btnProgram")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!_responder->boxes.isEmpty(), 60000);
        QCOMPARE(box_texts(*_responder),
                 QStringList{"Error: The tracker TW000077 was unplugged; it still runs the firmware it ran before"});
        QCOMPARE(status(window), QString("Not Connected"));
        QVERIFY(!widget<QPushButton>(window, "btnProgram")->isEnabled());
        QVERIFY(!MainWindowProbe::progress(window)->isVisible());
        QVERIFY(!MainWindowProbe::device_mgr(window)->get_device_connected());
        QCOMPARE(combo_items(window), NO_DEVICES + QStringList{"Quorvel TrailWren 1 (TW000077, unplugged)"});
        QCOMPARE(combo->currentText(), QString("Quorvel TrailWren 1 (TW000077, unplugged)"));

        window.statusBar()->clearMessage();
        _responder->boxes.clear();
        auto back = std::make_unique<SimProcess>(sim->ports_file());
        QVERIFY2(back->start({{"serial", "TW000077"}}), qPrintable(back->error()));
        QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(),
                                  QString("Completed reading current configuration"), 60000);
        QCOMPARE(box_texts(*_responder), QStringList{"Info: Device connected"});
        QCOMPARE(status(window), QString("Connected"));
        QCOMPARE(combo_items(window), NO_DEVICES + QStringList{"Quorvel TrailWren 1 (TW000077)"});
        QCOMPARE(_log.lines().filter("Processing operation: FwUpdateOp(").size(), 1);

        // Idle: nothing to fail, the status bar says it.
        window.statusBar()->clearMessage();
        QVERIFY(back->process_id() > 0);
        ::kill(pid_t(back->process_id()), SIGTERM);
        QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(), QString("The tracker TW000077 was unplugged"),
                                  30000);
        QCOMPARE(status(window), QString("Not Connected"));
        QCOMPARE(combo->currentText(), QString("Quorvel TrailWren 1 (TW000077, unplugged)"));
        QCOMPARE(box_texts(*_responder), QStringList{"Info: Device connected"});
        // The user's choice ends the wait for it.
        pick(window, 0);
        QCOMPARE(combo_items(window), NO_DEVICES);
        QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(), QString("Device disconnected"), 30000);
    }

    void failed_connection_returns_to_select_device() {
        _ports.write({{"/dev/no-such-tracker", 0x0403, 0x6015}});
        MainWindow window;
        QTRY_COMPARE_WITH_TIMEOUT(combo_items(window), NO_DEVICES + QStringList{"Quorvel TrailWren 1 (TW1)"}, 10000);
        pick(window, 2);
        QTRY_COMPARE_WITH_TIMEOUT(box_texts(*_responder), QStringList{"Error: Failed to connect to device"}, 30000);
        QCOMPARE(status(window), QString("Not Connected"));
        QCOMPARE(widget<QComboBox>(window, "comboBoxPorts")->currentIndex(), 0);
        QVERIFY(!MainWindowProbe::progress(window)->isVisible());
        QVERIFY(_log.contains("INFO:MainWindow:Device connection failed"));
        // The reason the device manager logged is the box's details.
        const QString details = _responder->boxes.first().details;
        QVERIFY(!details.isEmpty());
        QVERIFY2(_log.contains("DEBUG:DeviceManagerWorker:Connection error: " + details), qPrintable(details));
        QCOMPARE(_responder->boxes.first().informative, QString());

        // A port the user may not open: the reason brings the pointer to the README. (The worker's
        // own failure for this pick is queued behind the report sent here.)
        _responder->boxes.clear();
        pick(window, 2);
        const QString denied = "Cannot open serial port /dev/no-such-tracker: Permission denied";
        emit MainWindowProbe::device_mgr(window)->connect_failed(denied);
        QCOMPARE(_responder->boxes.size(), 1);
        QCOMPARE(_responder->boxes.first().details, denied);
        QCOMPARE(_responder->boxes.first().informative,
                 "Permission denied on /dev/no-such-tracker. " + README_NO_ROOT_HINT);
        QTRY_COMPARE_WITH_TIMEOUT(_responder->boxes.size(), 2, 30000);
        QCOMPARE(status(window), QString("Not Connected"));
    }

    // The device manager's waits and steps in the progress window, moving with the clock. The
    // clock here is virtual only: a busy machine's pause between two checks must not show.
    void waits_and_steps_show_in_the_progress_window() {
        tw::VirtualClock clock;
        const tw::InstalledClock installed(clock);
        MainWindow window;
        show_progress(window, "Connecting");
        ProgressDialog* dialog = MainWindowProbe::progress(window);
        DeviceManagerWorker* worker = MainWindowProbe::device_mgr(window);
        emit worker->operation_step(2, 3);
        QCOMPARE(dialog->stepText(), QString("Step 2 of 3, 0:00 so far"));
        emit worker->wait_started({.what = Awaited::TrackerReset, .bound = 40s});
        QCOMPARE(dialog->waitText(), QString("Waiting for the tracker to restart: 0:40 left"));
        clock.advance(8s);
        dialog->tick();  // what the window's one-second timer does
        QCOMPARE(dialog->waitText(), QString("Waiting for the tracker to restart: 0:32 left"));
        QCOMPARE(dialog->stepText(), QString("Step 2 of 3, 0:08 so far"));
        emit worker->wait_ended();
        QCOMPARE(dialog->waitText(), QString());

        // A short wait would only flash: it stays unshown.
        emit worker->wait_started({.what = Awaited::PortSettle, .bound = 1s});
        QCOMPARE(dialog->waitText(), QString());
        emit worker->wait_ended();
        emit worker->wait_started({.what = Awaited::ImageVerification, .bound = 5s});
        QCOMPARE(dialog->waitText(), QString("Waiting for the tracker to check the new image: 0:05 left"));
        emit worker->wait_started({.what = Awaited::ModemVersionRetry, .bound = 3s, .attempt = 4, .attempts = 20});
        QCOMPARE(dialog->waitText(),
                 QString("Waiting for the next try at reading the modem version: 0:03 left (try 5 of 20)"));
        // Its end clears the line; after the window has closed nothing more shows.
        clock.advance(3s);
        dialog->tick();
        QCOMPARE(dialog->waitText(), QString());
        close_progress(window);
        emit worker->wait_started({.what = Awaited::TrackerReset, .bound = 40s});
        emit worker->operation_step(3, 3);
        QCOMPARE(dialog->waitText(), QString());
        QCOMPARE(dialog->stepText(), QString("Step 2 of 3, 0:11 so far"));
    }

    void progress_texts_show_over_a_busy_indicator() {
        MainWindow window;
        show_progress(window, "Connecting");
        QProgressBar* bar = MainWindowProbe::progress(window)->ui()->progressBar;
        emit config_tab(window)->controller().program_file_progress(0, 100, 40);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 40);
        emit MainWindowProbe::device_mgr(window)->progress_msg("Opening port");
        QCOMPARE(MainWindowProbe::progress(window)->labelText(), QString("Opening port"));
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 0);
        emit config_tab(window)->controller().program_file_progress(0, 10, 0);
        QCOMPARE(bar->maximum(), 10);
        QCOMPARE(MainWindowProbe::progress(window)->labelText(), QString("Opening port"));
        // The wait and step lines under the text.
        emit MainWindowProbe::device_mgr(window)->wait_started({.what = Awaited::TrackerReset, .bound = 40s});
        QCOMPARE(MainWindowProbe::progress(window)->waitText(),
                 QString("Waiting for the tracker to restart: 0:40 left"));
        emit MainWindowProbe::device_mgr(window)->operation_step(1, 2);
        QVERIFY(MainWindowProbe::progress(window)->stepText().startsWith("Step 1 of 2, "));
        close_progress(window);
        QVERIFY(!MainWindowProbe::progress(window)->isVisible());
    }

    // Upload progress gets a speed line; the busy indicator between steps and a new step's text
    // take it away again.
    void upload_progress_shows_speed_and_time_left() {
        tw::VirtualClock clock;
        const tw::InstalledClock installed(clock);
        MainWindow window;
        show_progress(window, QString());
        DeviceManagerWorker* worker = MainWindowProbe::device_mgr(window);
        auto upload_at = [&](double t, int done) {
            clock.advance(tw::Seconds(t) - clock.now());
            emit worker->update_progress(0, 300 * 1024, done);
        };
        upload_at(1.0, 0);
        upload_at(3.0, 60 * 1024);
        QCOMPARE(MainWindowProbe::progress(window)->rateText(), QString("30.0 KiB/s, about 0:08 left"));
        QCOMPARE(MainWindowProbe::progress(window)->ui()->progressBar->value(), 60 * 1024);
        emit worker->update_progress(0, 0, 0);
        QCOMPARE(MainWindowProbe::progress(window)->rateText(), QString());
        upload_at(4.0, 0);
        upload_at(5.0, 30 * 1024);
        QCOMPARE(MainWindowProbe::progress(window)->rateText(), QString("30.0 KiB/s, about 0:09 left"));
        emit worker->progress_msg("Setting up device");
        QCOMPARE(MainWindowProbe::progress(window)->rateText(), QString());
        close_progress(window);
    }

    // A network info notice during connecting is shown while the connect goes on (still busy,
    // progress window up); the connected report that follows proceeds as usual.
    void notice_while_connecting() {
        MainWindow window;
        begin_operation(window, "Connecting");
        emit MainWindowProbe::device_mgr(window)->network_info_message(
            "No Network Info found on device.\nPlease program Network Info");
        QCOMPARE(status(window), QString("Busy"));
        QVERIFY(MainWindowProbe::progress(window)->isVisible());
        emit MainWindowProbe::device_mgr(window)->connected();
        QCOMPARE(box_texts(*_responder),
                 (QStringList{"Info: No Network Info found on device.\nPlease program Network Info",
                              "Info: Device connected"}));
        QCOMPARE(status(window), QString("Connected"));
    }

    void device_reports_fill_the_records() {
        MainWindow window;
        StdoutCapture out;
        emit MainWindowProbe::device_mgr(window)->current_fw_info(UpdateableFw::BleFw, FwInfo{"2.0.1", "ab01"});
        emit MainWindowProbe::device_mgr(window)->current_modem_fw_version(ModemFwVersion{"nrf9151_2.0.0"});
        emit MainWindowProbe::device_mgr(window)->current_network_info_version(
            NetworkInfoVersion{"Unprogrammed", "Unprogrammed"});
        const QString printed = out.finish();
        QCOMPARE(fw_panel(window, UpdateableFw::BleFw)->versionCurrent(), QString("2.0.1"));
        QCOMPARE(fw_panel(window, UpdateableFw::BleFw)->hashCurrent(), QString("ab01"));
        QCOMPARE(fw_panel(window, UpdateableFw::UserFw)->versionCurrent(), QString("N/A"));
        QVERIFY(printed.contains("!! firmware update version 0 -> N/A\n!! firmware update version 1 -> 2.0.1\n"));
        QCOMPARE(widget<QLabel>(window, "currentModemVer")->text(), QString("nrf9151_2.0.0"));
        QCOMPARE(widget<QLabel>(window, "currentNetworkInfoSHAhash")->text(), QString("Unprogrammed"));
        QVERIFY(_log.contains("INFO:MainWindow:Found 1 FW version 2.0.1 SHA ab01"));
        QVERIFY(_log.contains("INFO:MainWindow:Found Modem Firmware version nrf9151_2.0.0"));
        QVERIFY(_log.contains("INFO:MainWindow:Found Network Info version Unprogrammed SHA Unprogrammed"));
    }

    void dead_device_manager_is_replaced_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("mid-operation: a failed operation") << int(UIState::Working) << "Not Connected"
                                                           << QStringList{
                                                                  "Error: The operation failed: the connection to the "
                                                                  "device was lost.\nPlease select the device again."};
        QTest::newRow("idle: nothing changes") << int(UIState::ConnectedIdle) << "Connected" << QStringList{};
    }
    void dead_device_manager_is_replaced() {
        QFETCH(int, state);
        QFETCH(QString, after);
        QFETCH(QStringList, boxes);
        MainWindow window;
        enter_state(window, UIState(state));
        DeviceManagerWorker* dead = MainWindowProbe::device_mgr(window);
        QTRY_VERIFY(dead->running_flag());
        // What the end of its thread reports while its loop was still meant to run.
        QMetaObject::invokeMethod(dead, "finished", Qt::DirectConnection);
        QVERIFY(MainWindowProbe::device_mgr(window) != dead);
        QVERIFY(MainWindowProbe::device_mgr(window)->isRunning());
        QVERIFY(_log.contains("DEBUG:MainWindow:worker crashed - rebooting"));
        QCOMPARE(status(window), after);
        QCOMPARE(box_texts(*_responder), boxes);
        if (MainWindowProbe::progress(window)) QVERIFY(!MainWindowProbe::progress(window)->isVisible());
        // The replacement is wired.
        emit MainWindowProbe::device_mgr(window)->disconnected();
        QCOMPARE(window.statusBar()->currentMessage(), QString("Device disconnected"));
    }

    void dead_port_scan_is_replaced_and_close_stops_both() {
        _ports.write({{"/dev/tw-a", 0x0403, 0x6015}});
        MainWindow window;
        PortScanWorker* dead = MainWindowProbe::port_scan(window);
        QTRY_VERIFY(dead->running_flag());
        QMetaObject::invokeMethod(dead, "finished", Qt::DirectConnection);
        QVERIFY(MainWindowProbe::port_scan(window) != dead);
        QTRY_COMPARE_WITH_TIMEOUT(combo_items(window), NO_DEVICES + QStringList{"Quorvel TrailWren 1 (TW1)"}, 10000);

        _log.clear();
        PortScanWorker* scan = MainWindowProbe::port_scan(window);
        DeviceManagerWorker* device = MainWindowProbe::device_mgr(window);
        window.show();
        QVERIFY(window.close());
        QVERIFY(!scan->isRunning());
        QVERIFY(!device->isRunning());
        QTest::qWait(50);  // the threads' end reports are handled: no restart after a shutdown
        QCOMPARE(MainWindowProbe::port_scan(window), scan);
        QCOMPARE(MainWindowProbe::device_mgr(window), device);
        QVERIFY(!_log.contains("DEBUG:MainWindow:worker crashed - rebooting"));
        QVERIFY(!_log.contains("DEBUG:DeviceManagerWorker:Processing operation: DisconnectOp()"));
    }

    void unknown_colour_scheme_skips_recolouring() {
        AutoTheme* theme = AutoTheme::install(*qApp);  // what the window follows
        MainWindow window;
        StdoutCapture out;
        emit theme->color_scheme_changed(ColorScheme::Light);
        emit theme->color_scheme_changed(ColorScheme::Dark);
        const QString known = out.finish();
        QVERIFY(!known.contains("unknown color"));
        StdoutCapture out2;
        emit theme->color_scheme_changed(ColorScheme::Unknown);
        emit theme->color_scheme_changed(ColorScheme::Dark);  // from an unknown one
        QCOMPARE(out2.finish(), QString("unknown color - skip recolor\nunknown color - skip recolor\n"));
    }
};

int main(int argc, char** argv) { return run_window_test<TestMainWindow>(argc, argv); }

#include "test_main_window_connection.moc"
