// Connecting to a tracker (the fake one, in virtual time): the signals, their payloads and
// their order, the shell transport chosen by the firmware's features, the fixed waits asked
// for, and the session's reconnect after a reset.

#include "device/operations/version_reads.h"
#include "device/workers/device_mgr_worker.h"
#include "support/clock.h"
#include "support/fake_device_mgr.h"
#include "support/logging.h"
#include "support/test_clocks.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QSignalSpy>
#include <QtTest>

namespace {

const QString HELPER_DEBUG = QStringLiteral("DEBUG:OrvinthUpdateHelper:");
const QString SHELL_LINE = HELPER_DEBUG + QStringLiteral("shell command");

// The journal as these tests read it: signals and shell commands only, in order.
class Journal : public DeviceMgrJournal {
public:
    using DeviceMgrJournal::DeviceMgrJournal;

    QStringList events() const {
        QStringList out;
        for (const QString& e : all())
            if (!e.contains(QLatin1Char(':')) || e.startsWith("progress: ") || e.startsWith("fw_info") ||
                e.startsWith("modem ") || e.startsWith("network ") || e.startsWith("message "))
                out << e;
            else if (e.startsWith(SHELL_LINE)) out << e.mid(HELPER_DEBUG.size());
        return out;
    }
    // The helper's shell command lines, each with its transport.
    QStringList shell_lines() const {
        QStringList out;
        for (const QString& e : all())
            if (e.startsWith(SHELL_LINE)) out << e.mid(HELPER_DEBUG.size());
        return out;
    }
};

// The fixed waits asked for, leaving out the serial shell's 10-ms polling pauses.
QList<double> fixed_waits(const tw::VirtualClock& clock) {
    QList<double> out;
    for (double s : clock.sleeps())
        if (s >= 0.5) out << s;
    return out;
}

const QString SMP_CMD = QStringLiteral("shell command over SMP: '%1'");
const QString SERIAL_CMD = QStringLiteral("shell command over the serial shell: '%1'");

}  // namespace

class TestDeviceMgrConnect : public QObject {
    Q_OBJECT
    tw::VirtualClock _clock;
    std::unique_ptr<FakeDeviceMgr<Journal>> _mgr;
    Journal* _journal = nullptr;
    DeviceManagerWorker* _worker = nullptr;

    // A fresh device manager on a fake tracker that `setup` prepares.
    void start(const std::function<void(FakeTracker&)>& setup = {}) {
        _mgr = std::make_unique<FakeDeviceMgr<Journal>>();
        if (setup) setup(_mgr->tracker);
        _mgr->start();
        _journal = _mgr->journal.get();
        _worker = _mgr->worker.get();
    }
    bool connect_and_settle(bool expect_success = true) { return _mgr->connect(expect_success); }

private slots:
    void initTestCase() {
        tw::logging::setup();
        tw::set_clock(&_clock);
    }
    void init() { _clock.clear(); }
    void cleanup() { _mgr.reset(); }
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void current_firmware_with_capabilities() {
        start();
        QVERIFY(connect_and_settle());
        const QStringList expected = {
            "progress: Opening device",
            "progress: Opening port",
            "progress: Connecting to device",
            "progress: Fetching current firmware info",
            QStringLiteral("fw_info 0 {\"version\": \"1.0.0\", \"hash\": \"%1\"}")
                .arg(QString::fromLatin1(_mgr->tracker.images.first().hash.toHex())),
            SMP_CMD.arg("modem version"),
            "modem {\"version\": \"nrf9151-ntn_1.0.1\"}",
            SMP_CMD.arg("network version"),
            "network {\"version\": \"7\", \"hash\": \"0123abcd\"}",
            "<connected>",
            SMP_CMD.arg(TrackerSession::DEVICE_LOGS_OFF),
        };
        QCOMPARE(_journal->events(), expected);
        QVERIFY(_worker->get_device_connected());
        QVERIFY(_worker->get_configuration_enabled());
        QCOMPARE(_worker->get_supported_modem_fw_version(), std::optional(DeviceManagerWorker::ModemVersion{1, 0, 1}));
        // The SMP client's own channels stay at warnings and above.
        QCOMPARE(_journal->all().filter(QRegularExpression("^(DEBUG|INFO):smp\\.")), QStringList{});
        // No fixed wait: after switching the device's logs off the line is quiet at once.
        QCOMPARE(fixed_waits(_clock), QList<double>{});
        QCOMPARE(_journal->starting("wait: "), (QStringList{"wait: device log switch 3", "wait: over"}));
        // Two steps: reaching the tracker, then reading what it runs.
        QCOMPARE(_journal->starting("step: "), (QStringList{"step: 1/2", "step: 2/2"}));
        QVERIFY(_journal->index_of("step: 2/2") > _journal->index_of("progress: Connecting to device"));
        QVERIFY(_journal->index_of("step: 2/2") < _journal->index_of("progress: Fetching current firmware info"));

        // Disconnect switches the logs back on first, then closes.
        _clock.clear();
        QSignalSpy disconnected(_worker, &DeviceManagerWorker::disconnected);
        _worker->disconnect_device();
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, 20000);
        const QStringList tail = _journal->events().mid(expected.size());
        QCOMPARE(tail, (QStringList{"progress: Disconnecting", SMP_CMD.arg(TrackerSession::DEVICE_LOGS_ON),
                                    "<disconnected>"}));
        QCOMPARE(fixed_waits(_clock), QList<double>{});
        QVERIFY(!_worker->get_device_connected());
        // Features stay for the window until the next version read.
        QVERIFY(_worker->get_configuration_enabled());
    }

    void closing_while_connected_sends_no_log_on_command() {
        start();
        QVERIFY(connect_and_settle());
        const QStringList before = _journal->shell_lines();
        // What the window does at close: shut the worker down, no disconnect.
        _worker->shutdown();
        QCOMPARE(_journal->shell_lines(), before);
        QVERIFY(!before.contains(SMP_CMD.arg(TrackerSession::DEVICE_LOGS_ON)));
    }

    // After the log switch the session reads until the line has been quiet for 100 ms, at most
    // the 3 s it used to wait; with fixed waits it waits the 3 s. Firmware that lists its
    // capabilities but refuses the command has no SMP shell: nothing switched, nothing to wait for.
    void log_switch_waits_for_a_quiet_line_data() {
        QTest::addColumn<double>("chatter_s");  // the device prints a log line every 50 ms this long
        QTest::addColumn<bool>("fixed");
        QTest::addColumn<bool>("smp_shell");
        QTest::addColumn<double>("took_s");
        QTest::newRow("quiet at once") << 0.0 << false << true << 0.1;
        QTest::newRow("quiet after a burst") << 1.0 << false << true << 1.1;
        QTest::newRow("chatty: the bound") << 10.0 << false << true << 3.0;
        QTest::newRow("fixed waits") << 0.0 << true << true << 3.0;
        QTest::newRow("no SMP shell after all") << 1.0 << false << false << 0.0;
        QTest::newRow("no SMP shell after all, fixed waits") << 0.0 << true << false << 0.0;
    }
    void log_switch_waits_for_a_quiet_line() {
        QFETCH(double, chatter_s);
        QFETCH(bool, fixed);
        QFETCH(bool, smp_shell);
        QFETCH(double, took_s);
        FakeTracker tracker;
        tracker.smp_shell = smp_shell;
        QuietReports reports;
        TrackerSession session(reports, {.make_link = tracker.link_factory()});
        session.set_features(UserFwFeatures::from_capabilities(FakeTracker::default_capabilities()));
        session.reconnect().set_fixed_waits(fixed);
        session.open_link(FakeTracker::PORT);
        QList<std::pair<double, QString>> chatter;
        for (int i = 1; i * 0.05 <= chatter_s + 1e-9; ++i)
            chatter.append({i * 0.05, QStringLiteral("<inf> log %1").arg(i)});
        tracker.print_from_now(chatter);

        const tw::Seconds start = _clock.now();
        session.switch_device_logs(false);
        const double took = (_clock.now() - start).count();
        QVERIFY2(qAbs(took - took_s) < 1e-6, qPrintable(QString::number(took)));
        QCOMPARE(tracker.shell_commands(), smp_shell ? QStringList{TrackerSession::DEVICE_LOGS_OFF} : QStringList{});
        QCOMPARE(session.features().smp_shell, smp_shell);
    }

    // The session itself, on the test's thread: the wait, a close, the settle, the reopen.
    void reconnect_after_reset_waits_and_comes_back() {
        FakeTracker tracker;
        QuietReports reports;
        TrackerSession session(reports, {.make_link = tracker.link_factory()});
        session.open_link("/dev/ttyFAKE0");
        session.reconnect().after_reset(session.link(), TrackerReconnect::DEFAULT_DELAY);
        QCOMPARE(session.link().request_retry(smp::EchoRequest{"back"}).r, QStringLiteral("back"));
        QCOMPARE(fixed_waits(_clock), (QList<double>{5.0, 1.0}));
        QCOMPARE(tracker.opened_ports(), QStringList(2, "/dev/ttyFAKE0"));
        QCOMPARE(tracker.open_links(), 1);
    }

    void wrong_echo_fails_and_leaves_no_connection() {
        start([](FakeTracker& t) { t.echo_reply = "Connection test no"; });
        QVERIFY(connect_and_settle(false));
        QVERIFY(!_worker->get_device_connected());
        QVERIFY(
            _journal->has("DEBUG:DeviceManagerWorker:Connection error: Unexpected echo reply: 'Connection test no'"));
        QCOMPARE(_journal->events().filter("fw_info").size(), 0);
        // The reason travels with the failure, right after it.
        QCOMPARE(_journal->starting("cause: "), QStringList{"cause: Unexpected echo reply: 'Connection test no'"});
        QCOMPARE(_journal->index_of("cause: Unexpected echo reply: 'Connection test no'"),
                 _journal->index_of("<connect_failed>") + 1);
        // The echo itself was answered, so it was not retried.
        QCOMPARE(fixed_waits(_clock), QList<double>{});
        QString error;
        QCoro::waitFor([](DeviceManagerWorker* w, QString* out) -> QCoro::Task<> {
            try {
                co_await w->send_command("cfg x");
            } catch (const std::exception& e) {
                *out = QString::fromUtf8(e.what());
            }
        }(_worker, &error));
        QCOMPARE(error, QStringLiteral("Device not connected"));
    }

    // A port that cannot be opened: its own reason goes with connect_failed.
    void unopenable_port_fails_with_its_reason() {
        start([](FakeTracker& t) { t.gone = true; });
        QVERIFY(connect_and_settle(false));
        QCOMPARE(_journal->starting("cause: "), QStringList{"cause: cannot open " + FakeTracker::PORT});
    }

    void no_running_image_still_connects() {
        start([](FakeTracker& t) { t.images.first().confirmed = false; });
        QVERIFY(connect_and_settle());
        QCOMPARE(_journal->events().filter("fw_info").size(), 0);
        QVERIFY(_worker->get_device_connected());
        // No version read, so the features stay as they were: nothing supported, nothing asked.
        QCOMPARE(_journal->shell_lines(), QStringList{});
        QVERIFY(!_worker->get_configuration_enabled());
    }

    // The device's "no such group" is its answer: the version table decides at once. A lost or
    // another error answer is asked again, 2 s apart.
    void old_firmware_without_capabilities_uses_the_version_table_data() {
        QTest::addColumn<int>("rc");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<int>("reads");
        QTest::newRow("no such group (rc 5)") << 5 << false << 1;
        QTest::newRow("not supported (rc 8)") << 8 << false << 1;
        QTest::newRow("another error (rc 1)") << 1 << false << 3;
        QTest::newRow("silence") << 0 << true << 3;
    }
    void old_firmware_without_capabilities_uses_the_version_table() {
        QFETCH(int, rc);
        QFETCH(bool, silent);
        QFETCH(int, reads);
        start([&](FakeTracker& t) {
            t.images.first().version = "0.9.0";
            t.capabilities.reset();
            t.missing_group_rc = rc;
            if (silent) t.silent_groups = {2};
        });
        QVERIFY(connect_and_settle());
        const QStringList events = _journal->events();
        QVERIFY(events.contains("modem {\"version\": \"N/A\"}"));
        QVERIFY(events.contains("network {\"version\": \"N/A\", \"hash\": \"N/A\"}"));
        QCOMPARE(_journal->shell_lines(), QStringList{});
        // One more: the stat read by which the test waits for the connect's end.
        QCOMPARE(_mgr->tracker.traffic().filter(" sent 2/0").size(), reads + 1);
        QCOMPARE(fixed_waits(_clock), QList<double>(reads - 1, 2.0));
        const QStringList fallback = _journal->all().filter(
            QStringLiteral("INFO:DeviceManagerWorker:Failed to fetch qvl_capabilities after %1 attempts").arg(reads));
        QCOMPARE(fallback.size(), 1);
        QVERIFY2(fallback.first().contains("(version='0.9.0')"), qPrintable(fallback.first()));
        if (!silent)
            QVERIFY2(fallback.first().contains("(last error: 'SMP error response for stat group 'qvl_capabilities'"),
                     qPrintable(fallback.first()));
        QVERIFY(
            _journal->has("WARNING:DeviceManagerWorker:User firmware version is less than v1.0.0; skipping modem "
                          "firmware version fetch"));
        QVERIFY(_journal->has("INFO:DeviceManagerWorker:Skipping network info: not supported by device firmware"));
        QVERIFY(!_worker->get_configuration_enabled());
        QCOMPARE(_worker->get_supported_modem_fw_version(), std::nullopt);
    }

    // Firmware whose version promises an SMP shell it lacks: its "not supported" is taken at the
    // first command, which then goes over the serial shell, as does every later one. Silence
    // over SMP proves nothing and is asked again as ever.
    void smp_shell_refused_or_silent_data() {
        QTest::addColumn<bool>("refuses");
        QTest::addColumn<QStringList>("shell");
        QTest::addColumn<int>("smp_exec");
        QTest::addColumn<QString>("modem");
        QTest::addColumn<int>("retry_waits");
        QTest::newRow("refused: the serial shell from then on")
            << true
            << QStringList{SMP_CMD.arg("modem version"), SERIAL_CMD.arg("modem version"),
                           SERIAL_CMD.arg("network version")}
            << 1 << "nrf9151-ntn_1.0.1" << 0;
        QStringList silent;
        for (const char* cmd : {"modem version", "network version"})
            for (int i = 0; i < VersionReads::READ_ATTEMPTS; ++i) silent << SMP_CMD.arg(cmd);
        silent << SMP_CMD.arg(TrackerSession::DEVICE_LOGS_OFF);
        QTest::newRow("silent: every attempt over SMP")
            << false << silent << 2 * VersionReads::READ_ATTEMPTS + 1 << "N/A" << 2 * VersionReads::READ_ATTEMPTS;
    }
    void smp_shell_refused_or_silent() {
        QFETCH(bool, refuses);
        QFETCH(QStringList, shell);
        QFETCH(int, smp_exec);
        QFETCH(QString, modem);
        QFETCH(int, retry_waits);
        start([&](FakeTracker& t) {
            t.images.first().version = "1.1.0";
            t.capabilities.reset();
            t.missing_group_rc = 5;
            if (refuses) {
                t.smp_shell = false;
                // The serial shell's answer: the echo, the value, the prompt.
                t.shell["network version"] = "network version\r\n0123abcd,7\r\nuart:~$";
            } else {
                t.silent_groups = {9};
            }
        });
        QVERIFY(connect_and_settle());
        QCOMPARE(_journal->shell_lines(), shell);
        QCOMPARE(_mgr->tracker.traffic().filter(" sent 9/0").size(), smp_exec);
        QVERIFY(_journal->events().contains(QStringLiteral("modem {\"version\": \"%1\"}").arg(modem)));
        QCOMPARE(_journal->starting("wait: ").filter(" retry ").size(), retry_waits);
        QCOMPARE(_journal->matching("no SMP shell").size(), refuses ? 1 : 0);
        if (refuses) {
            QVERIFY(_journal->events().contains("network {\"version\": \"7\", \"hash\": \"0123abcd\"}"));
            // Known now: the configuration tab's features stay, the log switch is not attempted.
            QVERIFY(!_worker->user_fw_features().smp_shell);
            QVERIFY(_worker->get_configuration_enabled());
        }
    }

    void device_without_network_info() {
        start([](FakeTracker& t) { t.shell["network version"] = "\r\nno metadata available\r\n"; });
        QVERIFY(connect_and_settle());
        const QStringList events = _journal->events();
        const qsizetype message =
            events.indexOf("message No Network Info found on device.\nPlease program Network Info");
        const qsizetype json = events.indexOf("network {\"version\": \"Unprogrammed\", \"hash\": \"Unprogrammed\"}");
        QVERIFY(message >= 0);
        QVERIFY(json > message);
        QVERIFY(events.indexOf("<connected>") > json);
    }

    void network_version_without_comma_and_late_answer() {
        start([](FakeTracker& t) {
            t.shell["network version"] = "\r\nplain\r\n";
            t.not_ready["network version"] = 1;
        });
        QVERIFY(connect_and_settle());
        QVERIFY(_journal->events().contains("network {\"version\": \"plain\", \"hash\": \"plain\"}"));
        QCOMPARE(_journal->shell_lines().filter("network version").size(), 2);
        // One 3-s wait for the empty answer.
        QCOMPARE(fixed_waits(_clock), (QList<double>{3.0}));
    }

    void firmware_without_smp_shell_uses_the_serial_shell() {
        start([](FakeTracker& t) {
            t.images.first().version = "1.0.5";
            t.capabilities.reset();
            t.smp_shell = false;
        });
        QVERIFY(connect_and_settle());
        QVERIFY(_journal->events().contains("modem {\"version\": \"nrf9151-ntn_1.0.1\"}"));
        QCOMPARE(_journal->shell_lines(), QStringList{SERIAL_CMD.arg("modem version")});
        QCOMPARE(fixed_waits(_clock), QList<double>{});

        _clock.clear();
        QSignalSpy disconnected(_worker, &DeviceManagerWorker::disconnected);
        _worker->disconnect_device();
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, 20000);
        // Neither log command, nor its wait.
        QCOMPARE(_journal->shell_lines(), QStringList{SERIAL_CMD.arg("modem version")});
        QCOMPARE(fixed_waits(_clock), QList<double>{});
    }

    void modem_version_retries_until_ready() {
        start([](FakeTracker& t) { t.not_ready["modem version"] = 2; });
        QVERIFY(connect_and_settle());
        QVERIFY(_journal->events().contains("modem {\"version\": \"nrf9151-ntn_1.0.1\"}"));
        QCOMPARE(_journal->shell_lines().filter("modem version").size(), 3);
        QVERIFY(_journal->has("DEBUG:DeviceManagerWorker:Modem version not ready yet (attempt 2/20); retrying in 3s"));
        // Two 3-s waits between the reads.
        QCOMPARE(fixed_waits(_clock), (QList<double>{3.0, 3.0}));
        QCOMPARE(_journal->starting("wait: ").filter("retry"),
                 (QStringList{"wait: modem version retry 3", "wait: modem version retry 3"}));
    }

    // A tracker whose port gives no USB serial number, with no serial pinned: the UART switch
    // takes the first port that has USB ids and a serial number, whoever's it is.
    void uart_switch_without_a_serial_falls_back_to_the_first_tracker() {
        _mgr = std::make_unique<FakeDeviceMgr<Journal>>();
        _mgr->tracker.ports = {
            SerialPortEntry{.device = "/dev/ttyS0", .vid = {}, .pid = {}, .serial_number = {}, .virtual_control = {}},
            SerialPortEntry{
                .device = "/dev/ttyUSB0", .vid = 0x0403, .pid = 0x6015, .serial_number = {}, .virtual_control = {}},
            SerialPortEntry{.device = "/dev/ttyUSB1",
                            .vid = 0x0403,
                            .pid = 0x6015,
                            .serial_number = "FIRST",
                            .virtual_control = {}},
            SerialPortEntry{.device = "/dev/ttyUSB2",
                            .vid = 0x0403,
                            .pid = 0x6015,
                            .serial_number = "SECOND",
                            .virtual_control = {}},
        };
        _mgr->start(true);
        _journal = _mgr->journal.get();
        QVERIFY(_mgr->connect(true, "/dev/ttyACM9"));
        QVERIFY(_journal->has("DEBUG:DeviceManagerWorker:Fallback serial chosen: FIRST for device /dev/ttyUSB1"));
        QVERIFY(!_mgr->tracker.uart_switches().isEmpty());
        QCOMPARE(_mgr->tracker.uart_switches().filter("SECOND"), QStringList{});
        QCOMPARE(_mgr->tracker.uart_switches().first(), "FIRST 0x60");
        // The link follows the tracker the switch found.
        QCOMPARE(_mgr->tracker.opened_ports().first(), "/dev/ttyUSB1");
    }

    void requests_run_in_order_after_the_running_operation() {
        start();
        QSignalSpy disconnected(_worker, &DeviceManagerWorker::disconnected);
        // A disconnect without any connection still reports.
        _worker->disconnect_device();
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, 20000);
        QCOMPARE(_journal->events(), (QStringList{"progress: Disconnecting", "<disconnected>"}));

        QSignalSpy connected(_worker, &DeviceManagerWorker::connected);
        _worker->connect_device(FakeDeviceMgr<>::PORT);
        QVERIFY(QTest::qWaitFor([&] { return _journal->events().contains("progress: Connecting to device"); }, 20000));
        // Made while the connect runs.
        _worker->disconnect_device();
        _worker->connect_device(FakeDeviceMgr<>::PORT);
        _worker->disconnect_device();
        QVERIFY(QTest::qWaitFor([&] { return disconnected.size() == 3; }, 60000));
        QCOMPARE(connected.size(), 2);

        QStringList ends;
        for (const QString& e : _journal->events())
            if (e.startsWith('<') || e == "progress: Disconnecting" || e == "progress: Opening device") ends << e;
        QCOMPARE(ends,
                 (QStringList{"progress: Disconnecting", "<disconnected>", "progress: Opening device", "<connected>",
                              "progress: Disconnecting", "<disconnected>", "progress: Opening device", "<connected>",
                              "progress: Disconnecting", "<disconnected>"}));
        // Each operation was dispatched with its record in the debug log.
        QCOMPARE(_journal->all()
                     .filter(QStringLiteral("DEBUG:DeviceManagerWorker:Processing operation: ConnectOp(port='%1')")
                                 .arg(FakeDeviceMgr<>::PORT))
                     .size(),
                 2);
        QCOMPARE(_journal->all().filter("DEBUG:DeviceManagerWorker:Processing operation: DisconnectOp()").size(), 3);
    }
};

QTEST_GUILESS_MAIN(TestDeviceMgrConnect)
#include "test_device_mgr_connect.moc"
