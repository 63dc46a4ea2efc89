// A device file update lengthens the connection's answer timeout for its update command only. A
// failure while the command is being retried (here the tracker goes away before the reset) must
// still put the normal timeout back, or every later request waits minutes on a silent device.
#include "device/workers/device_mgr_worker.h"
#include "support/device_mgr_journal.h"
#include "support/sim_process.h"

#include <QPromise>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

// Reads the connection's answer timeout on the worker's thread.
class DeviceManagerWorkerProbe {
public:
    static QFuture<int> connection_timeout(DeviceManagerWorker& w) {
        auto promise = std::make_shared<QPromise<int>>();
        promise->start();
        QFuture<int> future = promise->future();
        w._post_job([&w, promise] {
            promise->addResult(w._orvinth_device ? w._orvinth_device->timeout() : -1);
            promise->finish();
        });
        return future;
    }
};

class TestAuditFileUpdateTimeout : public QObject {
    Q_OBJECT
    PortWaitClock _clock;

private slots:
    void initTestCase() { tw::set_clock(&_clock); }
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void failed_retry_restores_the_answer_timeout() {
        SimProcess sim;
        QVERIFY2(sim.start({{"modem", QJsonObject{{"update_failures", 5}}}}), qPrintable(sim.error()));
        sim.export_ports_env();
        QTemporaryDir dir;
        const QString image = dir.filePath("mfw_nrf9151-ntn_1.0.2.cbor");
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(300, 'm'));
        file.close();

        DeviceManagerWorker worker;
        worker.start();
        auto stop = qScopeGuard([&] { worker.shutdown(); });
        QVERIFY(connect_worker(worker, sim.port()));

        // The tracker dies as the first update command goes out: the command and the reset
        // before the next attempt both fail.
        const qint64 sim_pid = sim.process_id();
        std::atomic_bool killed{false};
        tw::logging::set_sink([&](const QString& line) {
            if (!killed && line.contains(QStringLiteral("Sending update command (attempt 1/"))) {
                killed = true;
                ::kill(pid_t(sim_pid), SIGKILL);
            }
        });
        auto restore_sink = qScopeGuard([] { tw::logging::set_sink(nullptr); });

        QSignalSpy failed(&worker, &DeviceManagerWorker::update_failed);
        worker.modem_fw_update(image, "full", "1.0.2");
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 60000);
        QVERIFY(killed);
        QCOMPARE(failed.first().first().toString(), QStringLiteral("Modem firmware update failed\nPlease try again"));
        QFuture<int> timeout = DeviceManagerWorkerProbe::connection_timeout(worker);
        QTRY_VERIFY_WITH_TIMEOUT(timeout.isFinished(), 30000);
        QCOMPARE(timeout.result(), 2);
    }
};

QTEST_MAIN(TestAuditFileUpdateTimeout)
#include "test_audit_file_update_timeout.moc"
