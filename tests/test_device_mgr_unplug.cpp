// A tracker unplugged under the device manager (the fake tracker, in virtual time): the running
// update ends at once, without retries, saying what the tracker may run now; the session is over.
// Between operations the port watch's hint has the worker look at the port, and a configuration
// call that finds the port gone ends the session too.

#include "device/workers/device_mgr_worker.h"
#include "support/fake_device_mgr.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>

namespace {

const QString IMAGES = QStringLiteral(TW_FIXTURES_DIR "/images/");
const QString NOTHING_APPLIED =
    QStringLiteral("The tracker FAKE0001 was unplugged; it still runs the firmware it ran before");
const QString MAYBE_APPLIED = QStringLiteral(
    "The tracker FAKE0001 was unplugged while the update was being applied; it may start with the new firmware or "
    "with the one it ran before. Connect it again to see which");

}  // namespace

class TestDeviceMgrUnplug : public QObject {
    Q_OBJECT
    tw::VirtualClock _clock;
    QTemporaryDir _dir;

    QString modem_image() {
        const QString path = _dir.filePath("mfw_nrf9151-ntn_1.0.2.cbor");
        QFile file(path);
        if (!file.exists() && file.open(QIODevice::WriteOnly)) file.write(QByteArray(3000, 'm'));
        return path;
    }

private slots:
    void initTestCase() { tw::set_clock(&_clock); }
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void update_ends_when_the_tracker_is_unplugged_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("unplug_at");  // "upload", or the start of a shell command line
        QTest::addColumn<QString>("text");
        QTest::newRow("firmware, during the upload") << "firmware"
                                                     << "upload" << NOTHING_APPLIED;
        // The version reads after the reset into the marked image.
        QTest::newRow("firmware, after the image was marked") << "firmware"
                                                              << "modem version" << MAYBE_APPLIED;
        QTest::newRow("modem firmware, during the upload") << "modem"
                                                           << "upload" << NOTHING_APPLIED;
        QTest::newRow("modem firmware, after the apply command") << "modem"
                                                                 << "modem update" << MAYBE_APPLIED;
    }
    void update_ends_when_the_tracker_is_unplugged() {
        QFETCH(QString, operation);
        QFETCH(QString, unplug_at);
        QFETCH(QString, text);
        FakeDeviceMgr<> mgr;
        mgr.start();
        QVERIFY(mgr.connect());
        // Waits asked for from the unplug on: an unplugged tracker gets no retry pause.
        std::atomic<qsizetype> sleeps_at_unplug{-1};
        const auto unplug = [&] {
            if (mgr.tracker.unplugged.exchange(true)) return;
            sleeps_at_unplug = _clock.sleeps().size();
        };
        if (unplug_at == "upload")
            mgr.tracker.on_upload_offset = [&](qint64 offset) {
                if (offset >= 1024) unplug();
            };
        else
            mgr.tracker.on_shell_command = [&](const QString& cmd) {
                if (cmd.startsWith(unplug_at)) unplug();
            };
        const auto start = [&] {
            if (operation == "firmware") mgr.worker->firmware_update(IMAGES + "app_200k_1.2.3+45.bin");
            else mgr.worker->modem_fw_update(modem_image(), ModemFwKind::Full, "1.0.2");
        };

        QCOMPARE(update_end(*mgr.worker, start), "unplugged: " + text);
        QVERIFY(sleeps_at_unplug >= 0);
        QCOMPARE(_clock.sleeps().mid(sleeps_at_unplug), QList<double>{});
        QVERIFY(!mgr.worker->get_device_connected());
        QCOMPARE(mgr.tracker.open_links(), 0);
        // The cause names the port and the failure that found it gone.
        QCOMPARE(mgr.journal->all().filter(QRegularExpression("^cause: The port /dev/ttyFAKE0 is gone: .+")).size(), 1);
        // One end report only.
        QCOMPARE(mgr.journal->all().filter(QRegularExpression("^(complete|failed|stopped): ")), QStringList{});
    }

    // The port watch misses the tracker: the worker ends the session only when the port is gone.
    void check_between_operations_ends_only_a_session_whose_port_is_gone() {
        FakeDeviceMgr<> mgr;
        mgr.start();
        QVERIFY(mgr.connect());
        QSignalSpy unplugged(mgr.worker.get(), &DeviceManagerWorker::unplugged);

        mgr.worker->check_tracker_present();
        mgr.settle();
        QCOMPARE(unplugged.size(), 0);
        QVERIFY(mgr.worker->get_device_connected());
        QCOMPARE(mgr.tracker.open_links(), 1);

        mgr.tracker.unplugged = true;
        mgr.worker->check_tracker_present();
        QTRY_COMPARE(unplugged.size(), 1);
        QCOMPARE(unplugged.first().first().toString(), QString("The tracker FAKE0001 was unplugged"));
        QVERIFY(!mgr.worker->get_device_connected());
        QCOMPARE(mgr.tracker.open_links(), 0);
    }

    void configuration_call_on_a_gone_port_ends_the_session() {
        FakeDeviceMgr<> mgr;
        mgr.start();
        QVERIFY(mgr.connect());
        QSignalSpy unplugged(mgr.worker.get(), &DeviceManagerWorker::unplugged);
        mgr.tracker.unplugged = true;

        QString failure;
        QCoro::waitFor([&]() -> QCoro::Task<> {
            try {
                co_await mgr.worker->send_command("cfg debug_level");
            } catch (const std::exception& e) {
                failure = QString::fromUtf8(e.what());
            }
        }());
        QCOMPARE(failure, QString("The device went away (port closed or unplugged)"));
        QTRY_COMPARE(unplugged.size(), 1);
        QVERIFY(!mgr.worker->get_device_connected());
        // The next call finds no connection rather than a dead port.
        failure.clear();
        QCoro::waitFor([&]() -> QCoro::Task<> {
            try {
                co_await mgr.worker->send_command("cfg debug_level");
            } catch (const std::exception& e) {
                failure = QString::fromUtf8(e.what());
            }
        }());
        QCOMPARE(failure, QString("Device not connected"));
    }
};

QTEST_GUILESS_MAIN(TestDeviceMgrUnplug)
#include "test_device_mgr_unplug.moc"
