// The device manager against the real virtual tracker on a pseudo-terminal, end to end: a
// firmware update of both images through the simulator's UART switch, and uploads the tracker
// loses track of. The operations' own cases run on the fake tracker (test_device_mgr_*).

#include "device/workers/device_mgr_worker.h"
#include "support/device_mgr_journal.h"
#include "support/sim_process.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

namespace {

const QString IMAGES = QStringLiteral(TW_FIXTURES_DIR "/images/");

// The image hash TLV of a fixture image, as the manifest lists it.
QString manifest_hash(const QString& file) {
    QFile f(IMAGES + "manifest.json");
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const QJsonValue& v : QJsonDocument::fromJson(f.readAll()).object().value("images").toArray())
        if (v.toObject().value("file").toString() == file) return v.toObject().value("sha256_hash_tlv").toString();
    return {};
}

QString fw_info(int fw, const QString& version, const QString& hash) {
    return QStringLiteral("fw_info %1 {\"version\": \"%2\", \"hash\": \"%3\"}").arg(fw).arg(version, hash);
}

// The reset is over at once, so no read after a reset needs a retry and the fixed waits are
// exactly the ones the update asks for.
QJsonObject quick_reset(QJsonObject scenario = {}) {
    scenario.insert("reset_quiet_ms", 0);
    return scenario;
}

// The tracker prints its boot banner as it comes back: no wait after a reset, after the banner
// the port is opened and echoed at once (the 40 s and 20 s are only bounds), and none before
// the mark (the new image is listed).
const QList<double> STEP_WAITS = {};

}  // namespace

class TestDeviceMgrSim : public QObject {
    Q_OBJECT
    PortWaitClock _clock;
    SimDeviceMgr _tracker;

    // A connected worker on a fresh simulator; the journal and the waits start after connect.
    bool connected_to(const QJsonObject& scenario) {
        if (!_tracker.start_sim(scenario)) return false;
        _tracker.start_worker();
        if (!connect_worker(*_tracker.worker, _tracker.sim->port())) return false;
        _tracker.journal.reset();
        _tracker.journal = std::make_unique<DeviceMgrJournal>(*_tracker.worker);
        _clock.clear();
        return true;
    }
    QString command(const QString& cmd) { return run_command(*_tracker.worker, cmd); }
    // Runs the update; its end text prefixed "complete: " or "failed: ".
    QString update(const std::optional<QString>& user, const std::optional<QString>& ble) {
        return update_end(*_tracker.worker, [&] { _tracker.worker->firmware_update(user, ble); });
    }
    // The journal's signals and the UART selection lines, in order.
    QStringList outline() const {
        QStringList out;
        for (const QString& e : _tracker.journal->all()) {
            if (e.startsWith("progress: ") || e.startsWith("fw_info") || e.startsWith("modem ") ||
                e.startsWith("network ") || e.startsWith('<') || e.startsWith("complete: ") ||
                e.startsWith("failed: ") || e.startsWith("DEBUG:DeviceManagerWorker:Set active UART") ||
                e.startsWith("DEBUG:DeviceManagerWorker:Already on") ||
                e.startsWith("DEBUG:FTDIUartHelper:Setting CBUS"))
                out << e;
        }
        return out;
    }

private slots:
    void initTestCase() {
        tw::logging::setup();
        tw::set_clock(&_clock);
    }
    void cleanup() { _tracker.reset(); }
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void both_images_each_through_its_own_uart() {
        QVERIFY(connected_to(quick_reset()));
        const QString user_hash = manifest_hash("app_2.0.1.bin");
        const QString ble_hash = manifest_hash("app_1.1.0.bin");
        QVERIFY(!user_hash.isEmpty() && !ble_hash.isEmpty());

        QCOMPARE(update(IMAGES + "app_2.0.1.bin", IMAGES + "app_1.1.0.bin"), "complete: Firmware update complete");

        const auto step = [](const QString& head) {
            return QStringList{"progress: " + head + "Loading file",
                               "progress: Setting up device",
                               "progress: " + head + "Uploading firmware",
                               "progress: " + head + "Verifying firmware... this may take a minute",
                               "progress: " + head + "Rebooting device... this may take a minute",
                               "progress: " + head + "Final check... almost done!"};
        };
        const QString network = sim_default_network_info_hash();
        QStringList expected;
        expected << "DEBUG:DeviceManagerWorker:Set active UART to 0 (9151)"
                 << "DEBUG:DeviceManagerWorker:Already on requested UART";
        expected << step("(1/2 - Device firmware) - ");
        // The new device firmware's features, then network info before the modem version.
        expected << fw_info(0, "2.0.1", user_hash)
                 << "progress: (1/2 - Device firmware) - Reading the versions and restarting once more"
                 << QStringLiteral("network {\"version\": \"1\", \"hash\": \"%1\"}").arg(network)
                 << "modem {\"version\": \"nrf9151-ntn_1.0.1\"}";
        expected << "DEBUG:DeviceManagerWorker:Set active UART to 1 (BLE)"
                 << "DEBUG:FTDIUartHelper:Setting CBUS bitmode: 0x66 (option=1)";
        expected << step("(2/2 - BLE firmware) - ");
        expected << fw_info(1, "1.1.0", ble_hash) << "progress: (2/2 - BLE firmware) - Restarting once more";
        expected << "DEBUG:DeviceManagerWorker:Set active UART to 0 (9151)"
                 << "DEBUG:FTDIUartHelper:Setting CBUS bitmode: 0x60 (option=0)"
                 << "<refresh_ui>"
                 << "complete: Firmware update complete";
        QCOMPARE(outline(), expected);

        // Each step's own texts are logged with their prefix too.
        QVERIFY(_tracker.journal->has("INFO:DeviceManagerWorker:(2/2 - BLE firmware) - Uploading firmware"));
        QVERIFY(!_tracker.journal->has("INFO:DeviceManagerWorker:Setting up device"));
        QVERIFY(_tracker.journal->has("INFO:DeviceManagerWorker:Image 0, Slot 0 contains version: " +
                                      fw_info(0, "2.0.1", user_hash).mid(10)));
        QCOMPARE(_clock.fixed_waits(), STEP_WAITS + STEP_WAITS);

        // Byte progress of the device firmware upload: rising to the file's size, then busy.
        const QString problem = upload_progress_problem(_tracker.journal->starting("bytes "), 21032);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));

        // Back on the nRF9151 with a working connection.
        QCOMPARE(command("modem version"), QStringLiteral("\r\nnrf9151-ntn_1.0.1\r\n"));
    }

    // The device took the image but lost track of the upload: one upload still completes the
    // step, without a new attempt of the whole upload.
    void upload_survives_a_device_that_lost_track_data() {
        QTest::addColumn<QJsonObject>("faults");
        QTest::newRow("answer to the last chunk lost") << QJsonObject{{"lost_last_answers", 1}};
        QTest::newRow("reset mid-upload") << QJsonObject{{"reset_at_offset", 8000}};
    }
    void upload_survives_a_device_that_lost_track() {
        QFETCH(QJsonObject, faults);
        QVERIFY(connected_to(quick_reset({{"faults", faults}})));
        QCOMPARE(update(IMAGES + "app_2.0.1.bin", std::nullopt), "complete: Firmware update complete");
        QCOMPARE(_clock.count(0.1), 0);  // the pause before a new attempt of the whole upload
        QVERIFY(_tracker.journal->has(fw_info(0, "2.0.1", manifest_hash("app_2.0.1.bin"))));
    }

    // A tracker whose bootloader waits for serial recovery and keeps every frame it hears during
    // the swap: the update listens for the application's banner and sends nothing before it, so
    // the bootloader keeps nothing and the new image runs.
    void update_speaks_only_after_the_boot_banner() {
        const QJsonObject boot{{"app_ms", 300}, {"swap_ms", 2000}, {"recovery_window_ms", 500}};
        QVERIFY(connected_to({{"boot", boot}}));
        QCOMPARE(update(IMAGES + "app_2.0.1.bin", std::nullopt), "complete: Firmware update complete");
        QVERIFY(_tracker.journal->has(fw_info(0, "2.0.1", manifest_hash("app_2.0.1.bin"))));
        QCOMPARE(_clock.fixed_waits(), STEP_WAITS);
        QCOMPARE(_tracker.journal->matching("INFO:DeviceManagerWorker:Boot banner ").size(), 2);
        const QByteArray sim_stderr = _tracker.sim->stderr_text();
        QVERIFY2(!sim_stderr.contains("bootloader kept"), sim_stderr.constData());
    }
};

QTEST_GUILESS_MAIN(TestDeviceMgrSim)
#include "test_device_mgr_sim.moc"
