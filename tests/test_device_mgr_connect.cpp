// Connecting to a tracker (the fake one, in virtual time): the signals, their payloads and
// their order, the shell transport chosen by the firmware's features, the fixed waits asked
// for, and the session's reconnect after a reset.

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
        // The only fixed wait: the pause after switching the device's logs off.
        QCOMPARE(fixed_waits(_clock), QList<double>{3.0});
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
        QCOMPARE(fixed_waits(_clock), QList<double>{3.0});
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

    // The session itself, on the test's thread: the wait, a close, the settle, the reopen.
    void reconnect_after_reset_waits_and_comes_back() {
        FakeTracker tracker;
        QuietReports reports;
        TrackerSession session(reports, {.make_link = tracker.link_factory()});
        session.open_link("/dev/ttyFAKE0");
        session.reconnect_after_reset();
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

    void old_firmware_without_capabilities_uses_the_version_table() {
        start([](FakeTracker& t) {
            t.images.first().version = "0.9.0";
            t.capabilities.reset();
        });
        QVERIFY(connect_and_settle());
        const QStringList events = _journal->events();
        QVERIFY(events.contains("modem {\"version\": \"N/A\"}"));
        QVERIFY(events.contains("network {\"version\": \"N/A\", \"hash\": \"N/A\"}"));
        QCOMPARE(_journal->shell_lines(), QStringList{});
        QCOMPARE(_journal->all().filter("DEBUG:DeviceManagerWorker:Failed to fetch qvl_capabilities (attempt ").size(),
                 3);
        QCOMPARE(fixed_waits(_clock), (QList<double>{2.0, 2.0}));
        const QStringList fallback =
            _journal->all().filter("INFO:DeviceManagerWorker:Failed to fetch qvl_capabilities after 3 attempts");
        QCOMPARE(fallback.size(), 1);
        QVERIFY2(fallback.first().contains("(version='0.9.0')") &&
                     fallback.first().contains("(last error: 'SMP error response for stat group 'qvl_capabilities'"),
                 qPrintable(fallback.first()));
        QVERIFY(
            _journal->has("WARNING:DeviceManagerWorker:User firmware version is less than v1.0.0; skipping modem "
                          "firmware version fetch"));
        QVERIFY(_journal->has("INFO:DeviceManagerWorker:Skipping network info: not supported by device firmware"));
        QVERIFY(!_worker->get_configuration_enabled());
        QCOMPARE(_worker->get_supported_modem_fw_version(), std::nullopt);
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
        // One 3-s wait for the empty answer, then the log switch's own.
        QCOMPARE(fixed_waits(_clock), (QList<double>{3.0, 3.0}));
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
        QCOMPARE(fixed_waits(_clock), (QList<double>{2.0, 2.0}));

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
        // Two 3-s waits between the reads, then the log switch's own.
        QCOMPARE(fixed_waits(_clock), (QList<double>{3.0, 3.0, 3.0}));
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
