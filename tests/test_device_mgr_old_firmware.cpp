// The ready-made old-firmware tracker (no capabilities group, no SMP shell, no network info) on
// the real virtual tracker, updated to 1.1.0, whose version table promises an SMP shell: the
// device's "not supported" is believed at the first shell command, the versions are read over
// the serial shell, and no read waits on a retry.

#include "device/workers/device_mgr_worker.h"
#include "support/device_mgr_journal.h"
#include "support/sim_process.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

QJsonObject old_firmware_tracker() {
    QFile f(QStringLiteral(TW_FIXTURES_DIR "/../../tools/simulator/scenarios/old_firmware.json"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QJsonObject scenario = QJsonDocument::fromJson(f.readAll()).object();
    scenario.insert("reset_quiet_ms", 0);  // back at once: the reconnects need no retry
    return scenario;
}

}  // namespace

class TestDeviceMgrOldFirmware : public QObject {
    Q_OBJECT
    PortWaitClock _clock;
    SimDeviceMgr _tracker;

private slots:
    void initTestCase() {
        tw::logging::setup();
        tw::set_clock(&_clock);
    }
    void cleanup() { _tracker.reset(); }
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void update_to_firmware_that_promises_an_smp_shell() {
        const QJsonObject scenario = old_firmware_tracker();
        QVERIFY(!scenario.isEmpty());
        QVERIFY(_tracker.start_sim(scenario));
        _tracker.start_worker();
        QVERIFY(connect_worker(*_tracker.worker, _tracker.sim->port()));
        // 0.9.0 has no shell commands of its own; its missing group is taken at the first answer.
        QCOMPARE(
            _tracker.journal->matching("^DEBUG:DeviceManagerWorker:The device has no qvl_capabilities group").size(),
            1);
        _tracker.journal.reset();  // the log sink is the newest journal's
        _tracker.journal = std::make_unique<DeviceMgrJournal>(*_tracker.worker);
        const DeviceMgrJournal& journal = *_tracker.journal;

        const QString update = update_end(*_tracker.worker, [&] {
            _tracker.worker->firmware_update(QStringLiteral(TW_FIXTURES_DIR "/images/app_1.1.0.bin"), std::nullopt);
        });
        QCOMPARE(update, QStringLiteral("complete: Firmware update complete"));
        // One SMP shell command meets the refusal; it and every later one go over the serial shell.
        QCOMPARE(journal.matching("shell command over SMP").size(), 1);
        QCOMPARE(journal.matching("^INFO:DeviceManagerWorker:The device has no SMP shell").size(), 1);
        QVERIFY(journal.matching("shell command over the serial shell: 'network version'").size() == 1);
        QVERIFY(journal.matching("shell command over the serial shell: 'modem version'").size() == 1);
        QVERIFY(journal.has("modem {\"version\": \"nrf9151-ntn_1.0.1\"}"));
        QVERIFY(journal.has("network {\"version\": \"Unprogrammed\", \"hash\": \"Unprogrammed\"}"));
        QCOMPARE(journal.matching("^wait: .* retry ").size(), 0);
        QVERIFY(!_tracker.worker->user_fw_features().smp_shell);
    }
};

QTEST_GUILESS_MAIN(TestDeviceMgrOldFirmware)
#include "test_device_mgr_old_firmware.moc"
