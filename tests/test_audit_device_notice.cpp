// The device manager's notice about a device without network info comes from inside a running
// connect or firmware update. Showing it must not make the window look idle while the device is
// still being reset and read: the state stays "Busy" and the progress window stays up until the
// operation itself reports its end.
#include "device/workers/device_mgr_worker.h"
#include "gui/common_dialogs.h"
#include "gui/progress_dialog.h"
#include "main_window_test_support.h"
#include "support/logging.h"
#include "support/scripted_responder.h"
#include "support/sim_process.h"

#include <QStatusBar>
#include <QtTest>

using namespace window_test;

namespace {

const QString NOTICE = QStringLiteral("No Network Info found on device.\nPlease program Network Info");

// Records, for every box, the window's status text and whether a progress window was showing.
class StateAtBoxResponder : public ScriptedResponder {
public:
    MainWindow* window = nullptr;
    QStringList seen;  // "<box text> | <status> | progress shown/hidden"

    QAbstractButton* answer(QMessageBox& box) override {
        const bool progress =
            window && MainWindowProbe::progress(*window) && MainWindowProbe::progress(*window)->isVisible();
        seen << QStringLiteral("%1 | %2 | progress %3")
                    .arg(box.text(), window ? widget<QLabel>(*window, "labelStatus")->text() : QString(),
                         progress ? QStringLiteral("shown") : QStringLiteral("hidden"));
        return ScriptedResponder::answer(box);
    }
};

}  // namespace

class TestAuditDeviceNotice : public QObject {
    Q_OBJECT

    WindowTestClock _clock;

private slots:
    void initTestCase() { tw::set_clock(&_clock); }
    void cleanupTestCase() { tw::set_clock(nullptr); }

    // The notice alone, in each state: only an operation in progress keeps its progress window.
    void notice_keeps_a_running_operation_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("progress_after");
        QTest::newRow("working") << int(UIState::Working) << true;
        QTest::newRow("idle") << int(UIState::ConnectedIdle) << false;
        QTest::newRow("disconnected") << int(UIState::Disconnected) << false;
    }
    void notice_keeps_a_running_operation() {
        QFETCH(int, state);
        QFETCH(bool, progress_after);
        StateAtBoxResponder boxes;
        MainWindow window;
        enter_state(window, UIState(state));
        show_progress(window, "Connecting");
        emit MainWindowProbe::device_mgr(window)->network_info_message(NOTICE);
        QCOMPARE(window.state(), std::optional(UIState(state)));
        QCOMPARE(MainWindowProbe::progress(window)->isVisible(), progress_after);
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().icon, QMessageBox::Information);
        QCOMPARE(boxes.boxes.first().text, NOTICE);
    }

    // On a virtual tracker without network info: the notice during the connect and during the
    // firmware update both find the window busy with its progress window up.
    void notice_during_connect_and_update_on_a_virtual_tracker() {
        SimProcess sim;
        QVERIFY2(sim.start({{"reset_quiet_ms", 0}, {"network_info", QJsonValue::Null}}), qPrintable(sim.error()));
        sim.export_ports_env();
        StateAtBoxResponder boxes;
        MainWindow window;
        boxes.window = &window;
        connect_to_the_tracker(window);
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(boxes.seen,
                 (QStringList{NOTICE + " | Busy | progress shown", "Device connected | Connected | progress hidden"}));

        FirmwareInputPanel* panel = fw_panel(window, UpdateableFw::UserFw);
        panel->setNewFwPath(fixture("app_2.0.1.bin"));
        panel->setChecked(true);
        QTRY_VERIFY_WITH_TIMEOUT(widget<QPushButton>(window, "btnProgram")->isEnabled(), 5000);
        boxes.seen.clear();
        widget<QPushButton>(window, "btnProgram")->click();
        QTRY_VERIFY_WITH_TIMEOUT(boxes.seen.size() >= 2, 120000);
        QCOMPARE(boxes.seen, (QStringList{NOTICE + " | Busy | progress shown",
                                          "Firmware update complete | Connected | progress hidden"}));
        QCOMPARE(fw_panel(window, UpdateableFw::UserFw)->versionCurrent(), QString("2.0.1"));
    }
};

QTEST_MAIN(TestAuditDeviceNotice)
#include "test_audit_device_notice.moc"
