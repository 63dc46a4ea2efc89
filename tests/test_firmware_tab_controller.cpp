// The firmware tab's controller without a window: what the tab shows per state, the update it
// hands over (or cannot), and the end reports of every device update with their summary.
#include "gui/firmware_tab_controller.h"
#include "support/clock.h"
#include "support/log_capture.h"
#include "support/scripted_responder.h"
#include "support/test_clocks.h"
#include "support/window_test_main.h"

#include <QSignalSpy>
#include <QTest>

namespace {

using Choice = FirmwareTabModel::Choice;

Choice ticked_file(const QString& path, const QString& version) {
    return {.ticked = true,
            .valid = true,
            .version = FirmwareVersion::parse(version),
            .hash = QStringLiteral("ff"),
            .problem = {},
            .path = path};
}

}  // namespace

class TestFirmwareTabController : public QObject {
    Q_OBJECT

    std::optional<UIState> _state = UIState::ConnectedIdle;
    tw::VirtualClock _clock;

    std::unique_ptr<FirmwareTabController> make_controller() {
        return std::make_unique<FirmwareTabController>(
            FirmwareTabController::Context{.dialog_parent = nullptr, .state = [this] { return _state; }});
    }

private slots:
    void initTestCase() { tw::set_clock(&_clock); }
    void cleanupTestCase() { tw::set_clock(nullptr); }
    void init() { _state = UIState::ConnectedIdle; }

    // Leaving the device blanks what the panels show of it but keeps the records for the next
    // connection; the files can be edited except while an operation runs.
    void page_follows_the_state() {
        auto tab = make_controller();
        tab->set_choice(UpdateableFw::UserFw, ticked_file("/fw/app.bin", "1.3.0"));
        tab->set_device_firmware(UpdateableFw::UserFw, {"1.2.0", "aa"});
        tab->show_device_firmware();
        QCOMPARE(tab->page().current.value(UpdateableFw::UserFw), (FirmwareTabPage::Current{"1.2.0", "aa"}));
        QCOMPARE(tab->page().why_no_program, QString());

        _state = UIState::Working;
        tab->refresh_display();
        QVERIFY(!tab->page().can_edit_files);
        QCOMPARE(tab->page().current.value(UpdateableFw::UserFw).version, QString("1.2.0"));
        QVERIFY(!tab->page().why_no_program.isEmpty());

        _state = UIState::Disconnected;
        QSignalSpy changed(tab.get(), &FirmwareTabController::page_changed);
        tab->refresh_display();
        QCOMPARE(changed.count(), 1);
        QVERIFY(tab->page().can_edit_files);
        QCOMPARE(tab->page().current.value(UpdateableFw::UserFw), (FirmwareTabPage::Current{"N/A", "N/A"}));
        QCOMPARE(tab->model().device_firmware(UpdateableFw::UserFw).ver, QString("1.2.0"));
        tab->refresh_display();
        QCOMPARE(changed.count(), 1);  // nothing changed, nothing to redraw
    }

    // Only ticked images are sent, with their paths as typed; a device manager that takes no
    // request (between a dead one and its replacement) starts nothing and notes no update.
    void program_hands_over_the_ticked_paths() {
        for (const bool taken : {true, false}) {
            ScriptedResponder responder;
            LogCapture log;
            auto tab = make_controller();
            QList<std::pair<std::optional<QString>, std::optional<QString>>> requests;
            tab->set_device(
                {.start_update = [&](const std::optional<QString>& user, const std::optional<QString>& ble) {
                    requests.append({user, ble});
                    return taken;
                }});
            QSignalSpy starting(tab.get(), &FirmwareTabController::update_starting);
            Choice unticked = ticked_file("/fw/ble.bin", "2.0.1");
            unticked.ticked = false;
            tab->set_choice(UpdateableFw::UserFw, ticked_file("/fw/app.bin", "1.3.0"));
            tab->set_choice(UpdateableFw::BleFw, unticked);
            tab->program_clicked();
            QCOMPARE(requests.size(), 1);
            QCOMPARE(requests.at(0).first, std::optional<QString>("/fw/app.bin"));
            QCOMPARE(requests.at(0).second, std::nullopt);
            QCOMPARE(starting.count(), taken ? 1 : 0);
            QVERIFY(responder.boxes.isEmpty());
            QCOMPARE(log.contains("WARNING:MainWindow:No device manager took the firmware update"), !taken);
            // The completion box sums up only an update that was handed over.
            tab->update_complete("Device firmware update complete");
            QCOMPARE(responder.boxes.size(), 1);
            QCOMPARE(responder.boxes.at(0).informative.isEmpty(), !taken);
        }
    }

    // Every device update's end: the log line, what the window's history is told, and the box
    // with the summary of the update noted last (none after one that ended without a report).
    void end_reports_data() {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("history_cause");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("informative");
        QTest::addColumn<QString>("details");
        const int completed = int(UpdateOutcome::Completed), failed = int(UpdateOutcome::Failed);
        QTest::newRow("complete") << completed << ""
                                  << "" << int(QMessageBox::Information) << "Modem firmware 1.0.0 -> 1.0.1, 1 min 5 s"
                                  << "";
        QTest::newRow("failed with a cause") << failed << "no answer"
                                             << "The update failed (no answer)" << int(QMessageBox::Critical) << ""
                                             << "no answer";
        QTest::newRow("failed") << failed << ""
                                << "The update failed" << int(QMessageBox::Critical) << ""
                                << "";
        QTest::newRow("stopped") << int(UpdateOutcome::Stopped) << ""
                                 << "The update failed" << int(QMessageBox::Information) << ""
                                 << "";
    }
    void end_reports() {
        QFETCH(int, outcome);
        QFETCH(QString, cause);
        QFETCH(QString, history_cause);
        QFETCH(int, icon);
        QFETCH(QString, informative);
        QFETCH(QString, details);
        ScriptedResponder responder;
        LogCapture log;
        auto tab = make_controller();
        QString modem = "1.0.0";
        tab->note_update_start({{"Modem firmware", [&modem] { return modem; }}});
        modem = "1.0.1";
        _clock.advance(65);
        QList<std::pair<int, QString>> ended;
        connect(tab.get(), &FirmwareTabController::update_ended, this, [&](UpdateOutcome how, const QString& why) {
            ended.append({int(how), why});
        });
        const QString text = outcome == int(UpdateOutcome::Completed) ? "The update is complete" : "The update failed";
        if (outcome == int(UpdateOutcome::Completed)) tab->update_complete(text);
        else if (outcome == int(UpdateOutcome::Failed)) tab->update_failed(text, cause);
        else tab->update_stopped(text);
        QCOMPARE(ended, (QList<std::pair<int, QString>>{{outcome, history_cause}}));
        QVERIFY(log.contains("INFO:MainWindow:" + text));
        QCOMPARE(responder.boxes.size(), 1);
        QCOMPARE(int(responder.boxes.at(0).icon), icon);
        QCOMPARE(responder.boxes.at(0).text, text);
        QCOMPARE(responder.boxes.at(0).informative, informative);
        QCOMPARE(responder.boxes.at(0).details, details);
        // The summary went with this end: the next completion has none.
        tab->update_complete(text);
        QCOMPARE(responder.boxes.at(1).informative, QString());
    }
};

int main(int argc, char** argv) { return run_window_test<TestFirmwareTabController>(argc, argv); }
#include "test_firmware_tab_controller.moc"
