// The serial device link against the virtual tracker and against a silent line.

#include "device/link/serial_device_link.h"
#include "support/clock.h"
#include "support/error_of.h"
#include "support/log_capture.h"
#include "support/logging.h"
#include "support/pty_pair.h"
#include "support/sim_process.h"
#include "support/test_clocks.h"

#include <QJsonObject>
#include <QtTest>

using namespace std::chrono_literals;

class TestSerialDeviceLink : public QObject {
    Q_OBJECT
    tw::VirtualClock _clock;

private slots:
    void initTestCase() {
        tw::logging::setup();
        tw::set_clock(&_clock);
    }
    void init() { _clock.clear(); }
    // The installed pointer refers to a member of this object, so it is withdrawn before the
    // object goes away.
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void serial_shell_only_while_connected() {
        SimProcess sim;
        QVERIFY2(sim.start(), qPrintable(sim.error()));
        SerialDeviceLink helper(sim.port());
        QCOMPARE(error_of([&] { helper.command("modem version", 500ms); }),
                 QStringLiteral("Serial shell is not connected"));
        QCOMPARE(error_of([&] { helper.command_expect("modem version", "nrf", 500ms); }),
                 QStringLiteral("Serial shell is not connected"));

        helper.connect();
        QVERIFY(helper.command("modem version", 500ms).contains("nrf9151-ntn_1.0.1"));
        QVERIFY(helper.command_expect("modem version", "nrf9151", 500ms));

        // The same helper reconnects, as after a device reset.
        helper.disconnect();
        QCOMPARE(error_of([&] { helper.command("modem version", 500ms); }),
                 QStringLiteral("Serial shell is not connected"));
        helper.connect();
        QCOMPARE(helper.request_retry(smp::EchoRequest{"again"}).r, QStringLiteral("again"));
    }

    void smp_shell_results() {
        SimProcess sim;
        QVERIFY2(sim.start(), qPrintable(sim.error()));
        SerialDeviceLink helper(sim.port());
        helper.connect();
        LogCapture log;
        QCOMPARE(helper.command("modem version", 1s, true).trimmed(), QStringLiteral("nrf9151-ntn_1.0.1"));
        // An unknown command answers with a non-zero ret: no output, and no failure logged.
        QCOMPARE(helper.command("no_such_command", 1s, true), QString());
        QCOMPARE(log.lines().count("ERROR:OrvinthUpdateHelper:smp shell command failed"), 0);
        // An empty output never matches, not even an empty expected text.
        QVERIFY(!helper.command_expect("no_such_command", "", 1s, true));
        QVERIFY(helper.command_expect("modem version", "ntn_1.0", 1s, true));
        QVERIFY(!helper.command_expect("modem version", "1.0.2", 1s, true));
    }

    void error_response_fails_without_retry_pauses_when_one_attempt() {
        SimProcess sim;
        QVERIFY2(sim.start(), qPrintable(sim.error()));
        SerialDeviceLink helper(sim.port());
        helper.connect();
        smp::StatGroupDataRequest unknown;
        unknown.name = "no_such_group";
        QVERIFY(error_of([&] { helper.ensure_request(unknown); }).startsWith("Received error: "));
        // The list was emptied before this test, so an empty list here means that neither
        // connect() nor the single attempt paused.
        QCOMPARE(_clock.sleeps(), QList<double>{});
        // Error responses count as failed attempts: 3 attempts, 2 pauses of 1 s.
        LogCapture log;
        QVERIFY(error_of([&] { helper.request_retry(unknown, 3); }).startsWith("Received error: "));
        // Nothing had been recorded before request_retry(), so both pauses belong to it; no pause
        // follows the last attempt.
        QCOMPARE(_clock.sleeps(), (QList<double>{1.0, 1.0}));
        QCOMPARE(log.lines().count("DEBUG:OrvinthUpdateHelper:Retrying..."), 2);
    }

    // The console read after a reset: lines as the device prints them, without a byte sent,
    // a line cut off by the timeout kept for later, and text that came in with an answer first.
    void console_lines_without_speaking() {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialDeviceLink link(pty.slave_path());
        QVERIFY_THROWS_EXCEPTION(std::exception, link.read_line(100ms));  // not connected
        link.connect();
        QVERIFY(pty.write_master("[00:00:00.001] <inf> boot\r\n*** Booting nRF Connect SDK v2.6.1 ***\r\npart"));
        QCOMPARE(link.read_line(5s), std::optional(ConsoleLine{"[00:00:00.001] <inf> boot"}));
        QCOMPARE(link.read_line(5s), std::optional(ConsoleLine{"*** Booting nRF Connect SDK v2.6.1 ***"}));
        QCOMPARE(link.read_line(200ms), std::nullopt);
        QVERIFY(pty.write_master("ial\n"));
        QCOMPARE(link.read_line(5s), std::optional(ConsoleLine{"partial"}));
        QCOMPARE(pty.read_master(50), QByteArray());
        link.disconnect();
    }
    void console_text_that_came_with_an_answer() {
        SimProcess sim;
        QVERIFY2(sim.start(QJsonObject{{"faults", QJsonObject{{"garbage", "*** Booting in the answer\r\n"}}}}),
                 qPrintable(sim.error()));
        SerialDeviceLink link(sim.port());
        link.connect();
        QCOMPARE(link.request_retry(smp::EchoRequest{"hi"}).r, QStringLiteral("hi"));
        // It may have been printed before the answer: never whole.
        QCOMPARE(link.read_line(1s), std::optional(ConsoleLine{.text = "*** Booting in the answer", .whole = false}));
    }

    void silent_device() {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialDeviceLink helper(pty.slave_path());
        helper.connect();
        LogCapture log;
        // No answer: "" and the failure in the error log.
        QCOMPARE(helper.command("modem version", 200ms, true), QString());
        QCOMPARE(int(log.lines().filter("ERROR:OrvinthUpdateHelper:smp shell command failed\nTraceback: ").size()), 1);

        // Attempts in all; 1 or less means one attempt; each waits the 1-s request timeout.
        for (const auto& [retries, pauses] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{3, 2}}) {
            _clock.clear();
            QElapsedTimer timer;
            timer.start();
            QVERIFY(!error_of([&] { helper.request_retry(smp::EchoRequest{"x"}, retries); }).isEmpty());
            QCOMPARE(_clock.sleeps(), QList<double>(pauses, 1.0));
            QVERIFY2(timer.elapsed() >= 900 * qMax(1, retries), "each attempt waits its own 1-s timeout");
        }
    }

    void update_timeout_replaces_the_client_and_reconnects() {
        SimProcess sim;
        QVERIFY2(sim.start(), qPrintable(sim.error()));
        SerialDeviceLink helper(sim.port());
        QVERIFY(helper.client().timeout() == 2s);
        QCOMPARE(helper.client().retries(), 10);
        helper.connect();
        const smp::SmpClient* before = &helper.client();
        helper.update_timeout(180s);
        QVERIFY(&helper.client() != before);
        QVERIFY(helper.client().timeout() == 180s);
        QCOMPARE(helper.client().retries(), 10);
        QCOMPARE(helper.client().port_name(), sim.port());
        QVERIFY(helper.client().is_connected());
        QCOMPARE(helper.request_retry(smp::EchoRequest{"after"}).r, QStringLiteral("after"));
        helper.update_timeout(2s);
        QVERIFY(helper.client().timeout() == 2s);
        QVERIFY(helper.timeout() == 2s);
    }
};

// The macro supplies main() with a QCoreApplication, so no display is needed. The moc include
// after it is required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSerialDeviceLink)
#include "test_serial_device_link.moc"
