// Connecting to the virtual tracker: the signals, their payloads and their order, the shell
// transport chosen by the firmware's features, and the fixed waits asked for (virtual time).

#include "device/workers/device_mgr_worker.h"
#include "support/clock.h"
#include "support/device_mgr_journal.h"
#include "support/logging.h"
#include "support/sim_process.h"
#include "support/test_clocks.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QJsonArray>
#include <QPromise>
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

// Runs a private step of the worker on the worker's own thread, between operations.
class DeviceManagerWorkerProbe {
public:
    static QFuture<QString> reconnect_after_reset(DeviceManagerWorker& w) {
        auto promise = std::make_shared<QPromise<QString>>();
        promise->start();
        QFuture<QString> future = promise->future();
        w._post_job([&w, promise] {
            try {
                w._reconnect_after_reset();
                promise->addResult(w._device()._request_retry(smp::EchoRequest{"back"}).r);
            } catch (const std::exception& e) {
                promise->addResult(QStringLiteral("failed: ") + e.what());
            }
            promise->finish();
        });
        return future;
    }
};

class TestDeviceMgrConnect : public QObject {
    Q_OBJECT
    tw::VirtualClock _clock;
    std::unique_ptr<SimProcess> _sim;
    std::unique_ptr<DeviceManagerWorker> _worker;
    std::unique_ptr<Journal> _journal;

    // Starts a simulator with the scenario and a worker with a journal on it.
    bool start(const QJsonObject& scenario) {
        _sim = started_sim(scenario);
        if (!_sim) return false;
        _worker = std::make_unique<DeviceManagerWorker>();
        _worker->set_hide_ble_fw_update(true);  // no UART switching: test_device_mgr_uart covers it
        _journal = std::make_unique<Journal>(*_worker);
        _worker->start();
        return true;
    }

    // Connects and waits for the end of the whole connect operation (log switch included).
    bool connect_and_settle(bool expect_success = true) {
        QSignalSpy ok(_worker.get(), &DeviceManagerWorker::connected);
        QSignalSpy failed(_worker.get(), &DeviceManagerWorker::connect_failed);
        _worker->connect_device(_sim->port());
        if (!QTest::qWaitFor([&] { return ok.size() + failed.size() > 0; }, 60000)) return false;
        // A call queued now runs only once the operation has ended.
        QCoro::waitFor([](DeviceManagerWorker* w) -> QCoro::Task<> {
            try {
                co_await w->get_stat_group_data("qvl_capabilities");
            } catch (...) {}
        }(_worker.get()));
        return expect_success ? ok.size() == 1 : failed.size() == 1;
    }

private slots:
    void initTestCase() {
        tw::logging::setup();
        tw::set_clock(&_clock);
    }
    void init() { _clock.clear(); }
    void cleanup() {
        if (_worker) _worker->shutdown();
        _journal.reset();
        _worker.reset();
        _sim.reset();
    }
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void current_firmware_with_capabilities() {
        const QString network = sim_default_network_info_hash();
        QVERIFY(start({}));
        QVERIFY(connect_and_settle());
        const QStringList expected = {
            "progress: Opening device",
            "progress: Opening port",
            "progress: Connecting to device",
            "progress: Fetching current firmware info",
            QStringLiteral("fw_info 0 {\"version\": \"1.3.0\", \"hash\": \"%1\"}").arg(sim_image_hash("1.3.0")),
            SMP_CMD.arg("modem version"),
            "modem {\"version\": \"nrf9151-ntn_1.0.1\"}",
            SMP_CMD.arg("network version"),
            QStringLiteral("network {\"version\": \"1\", \"hash\": \"%1\"}").arg(network),
            "<connected>",
            SMP_CMD.arg(DeviceManagerWorker::DEVICE_LOGS_OFF),
        };
        QCOMPARE(_journal->events(), expected);
        QVERIFY(_worker->get_device_connected());
        QVERIFY(_worker->get_configuration_enabled());
        QCOMPARE(_worker->get_supported_modem_fw_version(), std::optional(DeviceManagerWorker::ModemVersion{1, 0, 1}));
        // The SMP client's own channels stay at warnings and above.
        QCOMPARE(_journal->all().filter(QRegularExpression("^(DEBUG|INFO):smp\\.")), QStringList{});
        // The only fixed wait: the pause after switching the device's logs off.
        QCOMPARE(fixed_waits(_clock), QList<double>{3.0});

        // Disconnect switches the logs back on first, then closes.
        _clock.clear();
        QSignalSpy disconnected(_worker.get(), &DeviceManagerWorker::disconnected);
        _worker->disconnect_device();
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, 20000);
        const QStringList tail = _journal->events().mid(expected.size());
        QCOMPARE(tail, (QStringList{"progress: Disconnecting", SMP_CMD.arg(DeviceManagerWorker::DEVICE_LOGS_ON),
                                    "<disconnected>"}));
        QCOMPARE(fixed_waits(_clock), QList<double>{3.0});
        QVERIFY(!_worker->get_device_connected());
        // Features stay for the window until the next version read.
        QVERIFY(_worker->get_configuration_enabled());
    }

    void closing_while_connected_sends_no_log_on_command() {
        QVERIFY(start({}));
        QVERIFY(connect_and_settle());
        const QStringList before = _journal->shell_lines();
        // What the window does at close: shut the worker down, no disconnect.
        _worker->shutdown();
        _worker.reset();
        QCOMPARE(_journal->shell_lines(), before);
        QVERIFY(!before.contains(SMP_CMD.arg(DeviceManagerWorker::DEVICE_LOGS_ON)));
    }

    void reconnect_after_reset_waits_and_comes_back() {
        QVERIFY(start({}));
        QVERIFY(connect_and_settle());
        _clock.clear();
        QFuture<QString> result = DeviceManagerWorkerProbe::reconnect_after_reset(*_worker);
        QVERIFY(QTest::qWaitFor([&] { return result.isFinished(); }, 20000));
        QCOMPARE(result.result(), QStringLiteral("back"));
        QCOMPARE(fixed_waits(_clock), (QList<double>{5.0, 1.0}));
    }

    void wrong_echo_fails_and_leaves_no_connection() {
        QVERIFY(start({{"echo_reply", "Connection test no"}}));
        QVERIFY(connect_and_settle(false));
        QVERIFY(!_worker->get_device_connected());
        QVERIFY(
            _journal->has("DEBUG:DeviceManagerWorker:Connection error: Unexpected echo reply: 'Connection test no'"));
        QCOMPARE(_journal->events().filter("fw_info").size(), 0);
        // The echo itself was answered, so it was not retried.
        QCOMPARE(fixed_waits(_clock), QList<double>{});
        QString error;
        QCoro::waitFor([](DeviceManagerWorker* w, QString* out) -> QCoro::Task<> {
            try {
                co_await w->send_command("cfg x");
            } catch (const std::exception& e) {
                *out = QString::fromUtf8(e.what());
            }
        }(_worker.get(), &error));
        QCOMPARE(error, QStringLiteral("Device not connected"));
    }

    void no_running_image_still_connects() {
        const QJsonObject idle_image{{"slot", 0}, {"version", "1.3.0"}, {"hash", QString(64, '1')}};
        QVERIFY(start({{"user", QJsonObject{{"images", QJsonArray{idle_image}}}}}));
        QVERIFY(connect_and_settle());
        QCOMPARE(_journal->events().filter("fw_info").size(), 0);
        QVERIFY(_worker->get_device_connected());
        // No version read, so the features stay as they were: nothing supported, nothing asked.
        QCOMPARE(_journal->shell_lines(), QStringList{});
        QVERIFY(!_worker->get_configuration_enabled());
    }

    void old_firmware_without_capabilities_uses_the_version_table() {
        QVERIFY(start({{"user", QJsonObject{{"version", "0.9.0"}}}, {"capabilities", QJsonValue::Null}}));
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
        QVERIFY(start({{"network_info", QJsonValue::Null}}));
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
        QVERIFY(start({{"network_info", "plain"}, {"network", QJsonObject{{"not_ready", 1}}}}));
        QVERIFY(connect_and_settle());
        QVERIFY(_journal->events().contains("network {\"version\": \"plain\", \"hash\": \"plain\"}"));
        QCOMPARE(_journal->shell_lines().filter("network version").size(), 2);
        // One 3-s wait for the empty answer, then the log switch's own.
        QCOMPARE(fixed_waits(_clock), (QList<double>{3.0, 3.0}));
    }

    void firmware_without_smp_shell_uses_the_serial_shell() {
        QVERIFY(start(
            {{"user", QJsonObject{{"version", "1.0.5"}}}, {"capabilities", QJsonValue::Null}, {"smp_shell", false}}));
        QVERIFY(connect_and_settle());
        QVERIFY(_journal->events().contains("modem {\"version\": \"nrf9151-ntn_1.0.1\"}"));
        QCOMPARE(_journal->shell_lines(), QStringList{SERIAL_CMD.arg("modem version")});
        QCOMPARE(fixed_waits(_clock), (QList<double>{2.0, 2.0}));

        _clock.clear();
        QSignalSpy disconnected(_worker.get(), &DeviceManagerWorker::disconnected);
        _worker->disconnect_device();
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, 20000);
        // Neither log command, nor its wait.
        QCOMPARE(_journal->shell_lines(), QStringList{SERIAL_CMD.arg("modem version")});
        QCOMPARE(fixed_waits(_clock), QList<double>{});
    }

    void modem_version_retries_until_ready() {
        QVERIFY(start({{"modem", QJsonObject{{"not_ready", 2}}}}));
        QVERIFY(connect_and_settle());
        QVERIFY(_journal->events().contains("modem {\"version\": \"nrf9151-ntn_1.0.1\"}"));
        QCOMPARE(_journal->shell_lines().filter("modem version").size(), 3);
        QVERIFY(_journal->has("DEBUG:DeviceManagerWorker:Modem version not ready yet (attempt 2/20); retrying in 3s"));
        // Two 3-s waits between the reads, then the log switch's own.
        QCOMPARE(fixed_waits(_clock), (QList<double>{3.0, 3.0, 3.0}));
    }

    void requests_run_in_order_after_the_running_operation() {
        QVERIFY(start({}));
        QSignalSpy disconnected(_worker.get(), &DeviceManagerWorker::disconnected);
        // A disconnect without any connection still reports.
        _worker->disconnect_device();
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, 20000);
        QCOMPARE(_journal->events(), (QStringList{"progress: Disconnecting", "<disconnected>"}));

        QSignalSpy connected(_worker.get(), &DeviceManagerWorker::connected);
        _worker->connect_device(_sim->port());
        QVERIFY(QTest::qWaitFor([&] { return _journal->events().contains("progress: Connecting to device"); }, 20000));
        // Made while the connect runs.
        _worker->disconnect_device();
        _worker->connect_device(_sim->port());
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
                                 .arg(_sim->port()))
                     .size(),
                 2);
        QCOMPARE(_journal->all().filter("DEBUG:DeviceManagerWorker:Processing operation: DisconnectOp()").size(), 3);
    }
};

QTEST_GUILESS_MAIN(TestDeviceMgrConnect)
#include "test_device_mgr_connect.moc"
