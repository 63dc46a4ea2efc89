// Where a tracker's UART multiplexer stands is a fact about that tracker, not about the worker:
// a connect must put it on the nRF9151 every time, or a tracker that was left on the BLE
// controller (by another session, or another tracker behind the same port name) is read, and
// then programmed, as if its BLE controller were the device firmware. A failed BLE update must
// not leave it there either.
#include "device/workers/device_mgr_worker.h"
#include "support/device_mgr_journal.h"
#include "support/sim_process.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QtTest>

namespace {

// The virtual tracker's image hash for a version set in the scenario.
QString image_hash(const QString& version) {
    return QString::fromLatin1(
        QCryptographicHash::hash(("image " + version).toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString user_fw_info(const QString& version) {
    return QStringLiteral("fw_info 0 {\"version\": \"%1\", \"hash\": \"%2\"}").arg(version, image_hash(version));
}

}  // namespace

class TestAuditUartOnConnect : public QObject {
    Q_OBJECT
    PortWaitClock _clock;

private slots:
    void initTestCase() {
        tw::logging::setup();
        tw::set_clock(&_clock);
    }
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void connect_after_the_pins_moved_reads_the_nrf9151() {
        SimProcess sim;
        QVERIFY2(sim.start({{"user", QJsonObject{{"version", "1.3.0"}}}, {"ble", QJsonObject{{"version", "1.0.0"}}}}),
                 qPrintable(sim.error()));
        sim.export_ports_env();
        DeviceManagerWorker worker;
        DeviceMgrJournal journal(worker);
        worker.start();
        auto stop = qScopeGuard([&] { worker.shutdown(); });

        QVERIFY(connect_worker(worker, sim.port()));  // the version reads end on the nRF9151
        QSignalSpy done(&worker, &DeviceManagerWorker::disconnected);
        worker.disconnect_device();
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 30000);

        // Meanwhile the tracker's UART ends up on the BLE controller.
        QCOMPARE(sim.switch_uart(0x66), QStringLiteral("ok"));
        const QString port = sim.wait_for_port();
        QVERIFY(!port.isEmpty());

        const qsizetype mark = journal.size();
        QVERIFY(connect_worker(worker, port));
        const QStringList after = journal.all().mid(mark);
        // The device firmware reported is the nRF9151's, not the BLE controller's image.
        QCOMPARE(after.filter(QRegularExpression("^fw_info 0 ")), QStringList{user_fw_info("1.3.0")});
        QVERIFY(after.contains("DEBUG:FTDIUartHelper:Setting CBUS bitmode: 0x60 (option=0)"));
    }

    // A BLE step that fails leaves the window connected; what comes next (a shell command here,
    // as the modem, network info and configuration exchanges use) must reach the nRF9151 again.
    void failed_ble_update_returns_the_uart_to_the_nrf9151() {
        SimProcess sim;
        QVERIFY2(sim.start({{"ble", QJsonObject{{"version", "1.0.0"}, {"upload_failures", 20}}}}),
                 qPrintable(sim.error()));
        sim.export_ports_env();
        DeviceManagerWorker worker;
        DeviceMgrJournal journal(worker);
        worker.start();
        auto stop = qScopeGuard([&] { worker.shutdown(); });
        QVERIFY(connect_worker(worker, sim.port()));

        QSignalSpy failed(&worker, &DeviceManagerWorker::update_failed);
        worker.firmware_update(std::nullopt, QString::fromLatin1(TW_FIXTURES_DIR "/images/app_1.1.0.bin"));
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 60000);
        QCOMPARE(failed.first().first().toString(), QStringLiteral("Something went wrong. Please try again\n"));
        QVERIFY(worker.get_device_connected());
        QCOMPARE(run_command(worker, "modem version"), QStringLiteral("\r\nnrf9151-ntn_1.0.1\r\n"));
    }
};

QTEST_MAIN(TestAuditUartOnConnect)
#include "test_audit_uart_on_connect.moc"
