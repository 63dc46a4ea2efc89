// A device file update lengthens the connection's answer timeout for its update command only. A
// failure while the command is being retried (here the tracker goes away before the reset) must
// still put the normal timeout back, or every later request waits minutes on a silent device.

#include "device/workers/device_mgr_worker.h"
#include "support/fake_device_mgr.h"

#include <QTemporaryDir>
#include <QtTest>

class TestAuditFileUpdateTimeout : public QObject {
    Q_OBJECT
    tw::VirtualClock _clock;

private slots:
    void initTestCase() { tw::set_clock(&_clock); }
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void failed_retry_restores_the_answer_timeout() {
        QTemporaryDir dir;
        const QString image = dir.filePath("mfw_nrf9151-ntn_1.0.2.cbor");
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(300, 'm'));
        file.close();

        FakeDeviceMgr<> mgr;
        mgr.tracker.failing_update_commands = 5;
        // The tracker dies as the first update command goes out: the command and the reset
        // before the next attempt both fail.
        mgr.tracker.on_shell_command = [&](const QString& cmd) {
            if (cmd.startsWith("modem update")) mgr.tracker.gone = true;
        };
        mgr.start();
        QVERIFY(mgr.connect());

        QCOMPARE(update_end(*mgr.worker, [&] { mgr.worker->modem_fw_update(image, ModemFwKind::Full, "1.0.2"); }),
                 QStringLiteral("failed: Modem firmware update failed\nPlease try again"));
        QVERIFY(mgr.tracker.gone);
        QCOMPARE(mgr.tracker.shell_commands().filter("modem update").size(), 1);
        QCOMPARE(mgr.tracker.last_timeout(), 2);
    }
};

QTEST_GUILESS_MAIN(TestAuditFileUpdateTimeout)
#include "test_audit_file_update_timeout.moc"
