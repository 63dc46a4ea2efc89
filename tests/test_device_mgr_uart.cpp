// UART selection against the virtual tracker: connect switches to the nRF9151, reads the BLE
// image on the BLE controller and comes back; the port vanishes and returns at every switch.

#include "device/ports/serial_ports.h"
#include "device/workers/device_mgr_worker.h"
#include "support/device_mgr_journal.h"
#include "support/pty_pair.h"
#include "support/sim_process.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString CHANNEL = QStringLiteral("DEBUG:DeviceManagerWorker:");

bool system_has_usb_serial_with_number() {
    for (const SerialPortEntry& e : list_system_serial_ports())
        if (e.vid.value_or(0) && e.pid.value_or(0) && !e.serial_number.isEmpty()) return true;
    return false;
}

}  // namespace

class TestDeviceMgrUart : public QObject {
    Q_OBJECT
    PortWaitClock _clock;
    SimDeviceMgr _tracker;
    std::optional<QByteArray> _saved_env;

    bool start_sim(const QJsonObject& scenario) { return _tracker.start_sim(scenario); }
    void start_worker(bool hide_ble = false) { _tracker.start_worker(hide_ble); }
    // Connects and waits for the whole operation to end; true when it reported `connected`.
    bool connect_to(const QString& port) { return connect_worker(*_tracker.worker, port); }
    bool disconnect_worker() {
        QSignalSpy done(_tracker.worker.get(), &DeviceManagerWorker::disconnected);
        _tracker.worker->disconnect_device();
        return QTest::qWaitFor([&] { return done.size() == 1; }, 30000);
    }
    // Log lines of the UART selection, the switch helper and the port search, in order.
    QStringList uart_lines(qsizetype from = 0) const {
        QStringList out;
        const QStringList all = _tracker.journal->all();
        for (qsizetype i = from; i < all.size(); ++i) {
            const QString& e = all[i];
            if (e.startsWith(CHANNEL + "Set active UART") || e.startsWith(CHANNEL + "Already on") ||
                e.startsWith(CHANNEL + "UART s") || e.startsWith(CHANNEL + "HIDE_BLE") ||
                e.startsWith("DEBUG:FTDIUartHelper:Setting CBUS") || e.startsWith("fw_info"))
                out << e;
        }
        return out;
    }

private slots:
    void initTestCase() {
        tw::logging::setup();
        tw::set_clock(&_clock);
    }
    void init() { _clock.clear(); }
    void cleanup() { _tracker.reset(); }
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void connect_reads_both_controllers_and_ends_on_the_nrf9151() {
        QVERIFY(start_sim({}));
        start_worker();
        const QString first_port = _tracker.sim->port();
        QVERIFY(connect_to(first_port));
        QVERIFY(_tracker.journal->has(CHANNEL + "Detected FTDI USB serial: TW000001"));

        // Connect switches even though the tracker powers up on the nRF9151 (nothing is known yet);
        // the version read then needs no switch, visits the BLE controller and comes back.
        const QString to_9151 = CHANNEL + "Set active UART to 0 (9151)";
        const QString to_ble = CHANNEL + "Set active UART to 1 (BLE)";
        const QStringList lines = uart_lines();
        const QStringList expected_shape = {
            to_9151,
            "DEBUG:FTDIUartHelper:Setting CBUS bitmode: 0x60 (option=0)",
            "UART switch complete",
            CHANNEL + "UART select complete",
            to_9151,
            CHANNEL + "Already on requested UART",
            QStringLiteral("fw_info 0 {\"version\": \"1.3.0\", \"hash\": \"%1\"}").arg(sim_image_hash("1.3.0")),
            to_ble,
            "DEBUG:FTDIUartHelper:Setting CBUS bitmode: 0x66 (option=1)",
            "UART switch complete",
            CHANNEL + "UART select complete",
            QStringLiteral("fw_info 1 {\"version\": \"1.0.0\", \"hash\": \"%1\"}").arg(sim_image_hash("1.0.0")),
            to_9151,
            "DEBUG:FTDIUartHelper:Setting CBUS bitmode: 0x60 (option=0)",
            "UART switch complete",
            CHANNEL + "UART select complete",
        };
        QCOMPARE(lines.size(), expected_shape.size());
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (expected_shape[i] == "UART switch complete")
                QVERIFY2(lines[i].startsWith(CHANNEL + "UART switch complete, new serial port: /"),
                         qPrintable(lines[i]));
            else QCOMPARE(lines[i], expected_shape[i]);
        }
        // The connection follows the port to its present name and answers as the nRF9151
        // (the BLE controller has no shell).
        QCOMPARE(lines.at(14), CHANNEL + "UART switch complete, new serial port: " + _tracker.sim->port());
        QVERIFY(_tracker.worker->get_device_connected());
        QCOMPARE(run_command(*_tracker.worker, "modem version"), QStringLiteral("\r\nnrf9151-ntn_1.0.1\r\n"));

        // A second connect sets the pins again (they may have moved since), then reads as before.
        QVERIFY(disconnect_worker());
        const qsizetype mark = _tracker.journal->size();
        QVERIFY(connect_to(_tracker.sim->port()));
        const QStringList again = uart_lines(mark);
        QCOMPARE(again.mid(0, 2), (QStringList{to_9151, "DEBUG:FTDIUartHelper:Setting CBUS bitmode: 0x60 (option=0)"}));
        QCOMPARE(again.mid(4, 2), (QStringList{to_9151, CHANNEL + "Already on requested UART"}));
        QCOMPARE(again.filter("Setting CBUS").size(), 3);  // connect's, then BLE and back
    }

    void port_that_never_returns_fails_the_connect() {
        QVERIFY(start_sim({{"port_never_returns", true}}));
        start_worker();
        QVERIFY(!connect_to(_tracker.sim->port()));
        QVERIFY(
            _tracker.journal->has("ERROR:DeviceManagerWorker:Timeout waiting for FTDI to re-enumerate: "
                                  "'Timed out waiting for device with serial TW000001'"));
        QVERIFY(_tracker.journal->has(CHANNEL + "Connection error: Timed out waiting for device with serial TW000001"));
        QVERIFY(!_tracker.worker->get_device_connected());
        QCOMPARE(run_command(*_tracker.worker, "modem version"), QStringLiteral("error: Device not connected"));
        QCOMPARE(_tracker.journal->starting("fw_info").size(), 0);
    }

    void switch_failure_is_logged_and_fails_the_connect() {
        // A tracker listed with a serial number but no switch endpoint: the switch goes to USB,
        // where no such FTDI device exists.
        PtyPair pty;
        QTemporaryDir dir;
        const QString ports = dir.filePath("ports.json");
        QFile f(ports);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(QJsonArray{QJsonObject{
                                  {"port", pty.slave_path()}, {"vid", 1027}, {"pid", 24597}, {"serial", "TWNOSUCH01"}}})
                    .toJson());
        f.close();
        qputenv(VIRTUAL_PORTS_ENV, ports.toUtf8());
        start_worker();
        const bool connected = connect_to(pty.slave_path());
        qunsetenv(VIRTUAL_PORTS_ENV);
        QVERIFY(!connected);
        QCOMPARE(_tracker.journal->matching("^ERROR:DeviceManagerWorker:Failed to toggle CBUS: .+").size(), 1);
        QCOMPARE(_tracker.journal->matching("^DEBUG:DeviceManagerWorker:UART s").size(), 0);
        QVERIFY(!_tracker.worker->get_device_connected());
    }

    void failed_switch_makes_the_next_selection_switch() {
        QVERIFY(start_sim({}));
        start_worker();
        QVERIFY(connect_to(_tracker.sim->port()));  // ends on the nRF9151
        QVERIFY(disconnect_worker());

        // The tracker listed without its switch endpoint: the switch to BLE fails.
        QFile ports(_tracker.sim->ports_file());
        QVERIFY(ports.open(QIODevice::ReadOnly));
        const QByteArray listed = ports.readAll();
        ports.close();
        QJsonArray entries = QJsonDocument::fromJson(listed).array();
        QVERIFY(!entries.isEmpty());
        QJsonObject entry = entries.first().toObject();
        entry.remove("control");
        entries[0] = entry;
        QVERIFY(ports.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ports.write(QJsonDocument(entries).toJson());
        ports.close();
        QSignalSpy failed(_tracker.worker.get(), &DeviceManagerWorker::update_failed);
        _tracker.worker->firmware_update(std::nullopt, QString::fromLatin1(TW_FIXTURES_DIR "/images/app_1.1.0.bin"));
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 30000);
        // The switch to BLE fails, and so does the return to the nRF9151 after the failure.
        QCOMPARE(_tracker.journal->matching("^ERROR:DeviceManagerWorker:Failed to toggle CBUS: ").size(), 2);
        QCOMPARE(
            _tracker.journal->matching("^ERROR:DeviceManagerWorker:Could not return the UART to the nRF9151").size(),
            1);

        // Where the pins are now is not known, so connect switches to the nRF9151 again.
        QVERIFY(ports.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ports.write(listed);
        ports.close();
        const qsizetype mark = _tracker.journal->size();
        QVERIFY(connect_to(_tracker.sim->port()));
        const QStringList lines = uart_lines(mark);
        QCOMPARE(lines.mid(0, 2), (QStringList{CHANNEL + "Set active UART to 0 (9151)",
                                               "DEBUG:FTDIUartHelper:Setting CBUS bitmode: 0x60 (option=0)"}));
    }

    void serial_number_from_another_usb_port() {
        if (system_has_usb_serial_with_number()) QSKIP("a USB serial device of this machine would be chosen first");
        QVERIFY(start_sim({}));
        start_worker();
        const QString unknown = QStringLiteral("/dev/tw-no-such-port");
        QVERIFY(connect_to(unknown));
        QVERIFY(_tracker.journal->has(CHANNEL + "No FTDI USB serial found for port /dev/tw-no-such-port"));
        QVERIFY(_tracker.journal->has(
            CHANNEL + "Could not get serial from '/dev/tw-no-such-port'; falling back to first matching port"));
        QVERIFY(
            _tracker.journal
                ->matching("^" + QRegularExpression::escape(CHANNEL) + "Fallback serial chosen: TW000001 for device /")
                .size() >= 1);
        // The connection was opened on the port found after the switch.
        QVERIFY(_tracker.journal->has(
            QStringLiteral("fw_info 0 {\"version\": \"1.3.0\", \"hash\": \"%1\"}").arg(sim_image_hash("1.3.0"))));
    }

    void no_serial_number_anywhere() {
        if (system_has_usb_serial_with_number()) QSKIP("this machine has a USB serial device with a serial number");
        PtyPair pty;
        start_worker();
        QVERIFY(!connect_to(pty.slave_path()));
        QVERIFY(_tracker.journal->has(CHANNEL +
                                      "Connection error: Unable to determine FTDI serial number for toggling CBUS"));
        QCOMPARE(_tracker.journal->matching("^DEBUG:FTDIUartHelper:").size(), 0);
    }

    void hidden_ble_never_touches_the_pins() {
        QVERIFY(start_sim({}));
        start_worker(true);
        const QString port = _tracker.sim->port();
        QVERIFY(connect_to(port));
        QSignalSpy complete(_tracker.worker.get(), &DeviceManagerWorker::update_complete);
        // The BLE image alone: no step at all when BLE firmware is hidden.
        _tracker.worker->firmware_update(std::nullopt, QString::fromLatin1(TW_FIXTURES_DIR "/images/app_1.1.0.bin"));
        QTRY_COMPARE_WITH_TIMEOUT(complete.size(), 1, 30000);
        QCOMPARE(complete.first().first().toString(), QStringLiteral("Firmware update complete"));

        QCOMPARE(_tracker.journal->matching("^DEBUG:FTDIUartHelper:").size(), 0);
        QCOMPARE(_tracker.journal->matching("Set active UART").size(), 0);
        QVERIFY(_tracker.journal->matching("HIDE_BLE_FW_UPDATE is True: skipping BLE UART toggle").size() >= 2);
        QCOMPARE(_tracker.journal->starting("fw_info 1").size(), 0);
        QCOMPARE(_tracker.journal->starting("progress: (").size(), 0);
        QCOMPARE(_tracker.sim->port(), port);  // never re-enumerated
    }
};

QTEST_GUILESS_MAIN(TestDeviceMgrUart)
#include "test_device_mgr_uart.moc"
