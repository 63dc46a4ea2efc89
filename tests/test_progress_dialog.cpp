// The progress window tells the truth about time: a retry's wait names its try and the bound of
// all tries, a step counts its own time, every time is one clock form, a vague "this may take a
// minute" gives way to the counted times; and a close from the title bar is a request that the
// main window answers with its Stop question.
#include "device/workers/device_mgr_worker.h"
#include "gui/main_window.h"
#include "gui/progress_dialog.h"
#include "main_window_test_support.h"
#include "support/clock.h"
#include "support/duration_text.h"
#include "support/scripted_responder.h"
#include "support/sim_process.h"
#include "support/test_clocks.h"
#include "support/window_test_main.h"
#include "ui_progress_dialog.h"

#include <QLabel>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

using window_test::close_from_the_title_bar;
using namespace std::chrono_literals;

class TestProgressDialog : public QObject {
    Q_OBJECT

    QWidget _parent;
    tw::VirtualClock _clock;

private slots:
    void init() {
        tw::set_clock(&_clock);
        _clock.advance(1000.0);
    }
    void cleanup() { tw::set_clock(nullptr); }

    void clock_text_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<bool>("up");
        QTest::addColumn<QString>("text");
        QTest::newRow("start of a step") << 0.0 << false << "0:00";
        QTest::newRow("passed, rounded down") << 59.9 << false << "0:59";
        QTest::newRow("left, rounded up") << 0.2 << true << "0:01";
        QTest::newRow("left, float noise of a whole second") << 3.0000000001 << true << "0:03";
        QTest::newRow("minutes") << 725.0 << false << "12:05";
        QTest::newRow("hours") << 3723.5 << true << "1:02:04";
        QTest::newRow("negative is nothing") << -3.0 << true << "0:00";
        QTest::newRow("not a number is nothing") << double(NAN) << false << "0:00";
    }
    void clock_text() {
        QFETCH(double, seconds);
        QFETCH(bool, up);
        QFETCH(QString, text);
        QCOMPARE(tw::clock_text(tw::Seconds(seconds), up ? tw::Rounding::Up : tw::Rounding::Down), text);
    }

    // A retried read: which try comes next, and the bound of all tries; the line counts the
    // pause down, the next pause replaces it, the end of the tries clears it.
    void retry_wait_names_the_try_and_the_bound_of_all_tries() {
        ProgressDialog dialog(&_parent);
        const QString what = QStringLiteral("the next try at reading the modem version");
        dialog.show_wait({.what = what, .bound = 3s, .attempt = 5, .attempts = 20, .all_tries_bound = 120s});
        QCOMPARE(dialog.waitText(), "Waiting for " + what + ": 0:03 left (try 5 of 20, at most 2:00 for all tries)");
        _clock.advance(2.5);
        dialog.tick();
        QCOMPARE(dialog.waitText(), "Waiting for " + what + ": 0:01 left (try 5 of 20, at most 2:00 for all tries)");
        _clock.advance(0.5);
        dialog.tick();
        QCOMPARE(dialog.waitText(), QString());  // this pause is over: the try itself runs

        dialog.show_wait({.what = what, .bound = 3s, .attempt = 6, .attempts = 20});
        QCOMPARE(dialog.waitText(), "Waiting for " + what + ": 0:03 left (try 6 of 20)");
        dialog.clear_wait();
        QCOMPARE(dialog.waitText(), QString());
    }

    // The device manager counts the try that went unanswered; the window names the next one,
    // and the step's bound only where there are tries to bound.
    void device_waits_as_the_window_counts_them_data() {
        QTest::addColumn<DeviceWait>("wait");
        QTest::addColumn<int>("attempt");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<double>("all_tries");  // 0: not shown
        QTest::newRow("a retry's pause") << DeviceWait{.what = Awaited::ModemVersionRetry,
                                                       .bound = 3s,
                                                       .attempt = 4,
                                                       .attempts = 20,
                                                       .step_bound = 120s}
                                         << 5 << 20 << 120.0;
        QTest::newRow("a retry without a known bound")
            << DeviceWait{.what = Awaited::UploadRetry, .bound = 1500ms, .attempt = 1, .attempts = 3} << 2 << 3 << 0.0;
        QTest::newRow("no retry: its own countdown is its bound")
            << DeviceWait{.what = Awaited::BootBanner, .bound = 40s, .step_bound = 41s} << 0 << 0 << 0.0;
    }
    void device_waits_as_the_window_counts_them() {
        QFETCH(DeviceWait, wait);
        QFETCH(int, attempt);
        QFETCH(int, attempts);
        QFETCH(double, all_tries);
        const ProgressWait shown = progress_wait_of(wait, QStringLiteral("it"));
        QCOMPARE(shown.what, QStringLiteral("it"));
        QCOMPARE(shown.bound, tw::Seconds(wait.bound));
        QCOMPARE(shown.attempt, attempt);
        QCOMPARE(shown.attempts, attempts);
        QCOMPARE(shown.all_tries_bound.value_or(0s).count(), all_tries);
    }

    // Each step counts from its own start; a repeated report of the same step keeps counting.
    void step_counts_its_own_time_and_says_what_it_does() {
        ProgressDialog dialog(&_parent);
        _clock.advance(70);  // the operation ran a while before its first step report
        dialog.set_step({.n = 1, .total = 3, .what = QStringLiteral("Uploading the new firmware")});
        QCOMPARE(dialog.stepText(), QStringLiteral("Step 1 of 3: Uploading the new firmware, 0:00 so far"));
        _clock.advance(42.7);
        dialog.set_step({.n = 1, .total = 3, .what = QStringLiteral("Uploading the new firmware")});
        QCOMPARE(dialog.stepText(), QStringLiteral("Step 1 of 3: Uploading the new firmware, 0:42 so far"));
        dialog.set_step({.n = 2, .total = 3, .what = QStringLiteral("Checking the new firmware")});
        QCOMPARE(dialog.stepText(), QStringLiteral("Step 2 of 3: Checking the new firmware, 0:00 so far"));
        _clock.advance(125);
        dialog.tick();
        QCOMPARE(dialog.stepText(), QStringLiteral("Step 2 of 3: Checking the new firmware, 2:05 so far"));
        dialog.set_step(3, 3);
        QCOMPARE(dialog.stepText(), QStringLiteral("Step 3 of 3, 0:00 so far"));
    }

    // Beside counted times the vague hint goes from what is drawn; the text itself stays, and
    // without any time of the window's own the hint shows as given.
    void vague_hint_gives_way_to_counted_times() {
        ProgressDialog dialog(&_parent);
        const QString text = QStringLiteral("(1/1 - Device Firmware) - Verifying firmware... this may take a minute");
        dialog.setLabelText(text);
        QCOMPARE(dialog.shownLabelText(), text);
        dialog.show_wait(QStringLiteral("the tracker to check the new image"), 5s);
        QCOMPARE(dialog.shownLabelText(), QStringLiteral("(1/1 - Device Firmware) - Verifying firmware..."));
        QCOMPARE(dialog.labelText(), text);
        _clock.advance(5);
        dialog.tick();
        QCOMPARE(dialog.shownLabelText(), text);  // the countdown is over: nothing else tells the time
        dialog.set_step(2, 3);
        dialog.setLabelText(QStringLiteral("Rebooting device... this may take a minute"));
        QCOMPARE(dialog.shownLabelText(), QStringLiteral("Rebooting device..."));
        QCOMPARE(dialog.ui()->label->text(), dialog.shownLabelText());
    }

    // A connect to the virtual tracker names its steps, and the window's progress shows them.
    void connect_steps_reach_the_progress_window_by_name() {
        window_test::WindowTestClock clock;  // the tracker's port switches need real time
        tw::set_clock(&clock);
        ScriptedResponder responder;
        SimProcess sim;
        QVERIFY2(sim.start(), qPrintable(sim.error()));
        sim.export_ports_env();
        MainWindow window;
        auto* worker = window.findChild<DeviceManagerWorker*>();
        QVERIFY(worker);
        QStringList steps, shown;
        connect(worker, &DeviceManagerWorker::operation_step, this, [&](int n, int total, const QString& what) {
            steps << QStringLiteral("%1/%2 %3").arg(n).arg(total).arg(what);
            if (auto* progress = window.findChildren<ProgressDialog*>().value(0)) shown << progress->stepText();
        });
        window.show();
        window_test::connect_to_the_tracker(window);
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(steps, (QStringList{"1/2 reach the tracker", "2/2 read what it runs"}));
        QCOMPARE(shown, (QStringList{"Step 1 of 2: reach the tracker, 0:00 so far",
                                     "Step 2 of 2: read what it runs, 0:00 so far"}));
    }

    // The window system's close is a request; the owner's close() closes.
    void title_bar_close_is_a_request() {
        ScriptedResponder responder;
        ProgressDialog dialog(&_parent);
        QSignalSpy requests(&dialog, &ProgressDialog::close_requested);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        close_from_the_title_bar(dialog);
        QCOMPARE(requests.size(), 1);
        QVERIFY(dialog.isVisible());
        QVERIFY(dialog.close());
        QVERIFY(!dialog.isVisible());
        QCOMPARE(requests.size(), 1);
    }

    // While an operation runs the title bar's close asks the window's Stop question, and either
    // answer leaves the progress on screen until the operation reports its end; with nothing
    // running (a download shows progress too) it is not obeyed and asks nothing.
    void title_bar_close_asks_the_stop_question_while_working_data() {
        QTest::addColumn<QString>("answer");
        QTest::newRow("keep running") << "Keep running";
        QTest::newRow("stop") << "Stop";
    }
    void title_bar_close_asks_the_stop_question_while_working() {
        QFETCH(QString, answer);
        ScriptedResponder responder;
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window_test::show_progress(window, QStringLiteral("Downloading network info"));  // a download's: not busy
        auto* progress = window.findChild<ProgressDialog*>();
        QVERIFY(progress);
        QVERIFY(QTest::qWaitForWindowExposed(progress));
        close_from_the_title_bar(*progress);
        QCOMPARE(responder.boxes.size(), 0);
        QVERIFY(progress->isVisible());
        window_test::close_progress(window);

        window_test::begin_operation(window, QStringLiteral("Uploading firmware"));
        progress = window.findChildren<ProgressDialog*>().last();
        QVERIFY(QTest::qWaitForWindowExposed(progress));
        responder.push_answer(answer);
        close_from_the_title_bar(*progress);
        QCOMPARE(responder.boxes.size(), 1);
        QCOMPARE(responder.boxes[0].text, MainWindow::STOP_QUESTION);
        QCOMPARE(responder.boxes[0].buttons, (QStringList{"Stop", "Keep running"}));
        QVERIFY(progress->isVisible());
        QVERIFY(window.isVisible());
        QVERIFY(window.state() == UIState::Working);
    }
};

int main(int argc, char** argv) { return run_window_test<TestProgressDialog>(argc, argv, {.no_virtual_ports = true}); }
#include "test_progress_dialog.moc"
