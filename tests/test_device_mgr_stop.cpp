// A stop request (the fleet update's Ctrl-C, the window's Stop), on the fake tracker in virtual
// time: honoured before or during an upload, at a chunk boundary and without retrying, and at
// once in a wait before the mark; never once an image is marked or a file's apply command is
// sent; and only by the updates asked for before it.

#include "device/workers/device_mgr_worker.h"
#include "support/fake_device_mgr.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QtTest>
#include <thread>

namespace {

const QString IMAGES = QStringLiteral(TW_FIXTURES_DIR "/images/");
const QString STOPPED = update_texts::STOPPED;

}  // namespace

class TestDeviceMgrStop : public QObject {
    Q_OBJECT
    tw::VirtualClock _clock;
    std::unique_ptr<FakeDeviceMgr<>> _mgr;
    DeviceManagerWorker* _worker = nullptr;
    DeviceMgrJournal* _journal = nullptr;

    bool connected(const std::function<void(FakeTracker&)>& setup = {}) {
        _mgr = std::make_unique<FakeDeviceMgr<>>();
        if (setup) setup(_mgr->tracker);
        _mgr->start(true);
        _worker = _mgr->worker.get();
        _journal = _mgr->journal.get();
        return _mgr->connect();
    }
    // Asks for the stop from the worker's own thread when it emits the progress text `when`.
    void stop_on_progress(const QString& when) {
        QObject::connect(
            _worker, &DeviceManagerWorker::progress_msg, _worker,
            [this, when](const QString& text) {
                if (text == when) _worker->request_update_stop();
            },
            Qt::DirectConnection);
    }

private slots:
    void initTestCase() {
        tw::logging::setup();
        tw::set_clock(&_clock);
    }
    void cleanup() { _mgr.reset(); }
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void stop_during_an_image_upload_ends_at_the_next_chunk() {
        QVERIFY(connected());
        // The first progress signal comes after a chunk was acknowledged.
        QObject::connect(
            _worker, &DeviceManagerWorker::update_progress, _worker,
            [this](int, int maximum, int value) {
                if (maximum > 0 && value > 0) _worker->request_update_stop();
            },
            Qt::DirectConnection);
        QCOMPARE(update_end(*_worker, [&] { _worker->firmware_update(IMAGES + "app_200k_1.2.3+45.bin"); }),
                 "stopped: " + STOPPED);

        // One attempt only, no mark, and the UART is back on the nRF9151.
        QCOMPARE(_journal->starting("progress: (1/1 - Device firmware) - Uploading firmware").size(), 1);
        QVERIFY(_journal->starting("progress: (1/1 - Device firmware) - Verifying").isEmpty());
        const QStringList bytes = _journal->starting("bytes 0 ");
        QVERIFY(!bytes.isEmpty());
        QVERIFY2(!bytes.last().endsWith(QStringLiteral(" %1").arg(QFileInfo(IMAGES + "app_200k_1.2.3+45.bin").size())),
                 qPrintable(bytes.last()));
        QVERIFY(
            _journal->has("WARNING:DeviceManagerWorker:Update stopped: stop requested before the image was marked"));
        QCOMPARE(run_command(*_worker, "modem version").trimmed(), "nrf9151-ntn_1.0.1");
    }

    // A stop that comes while an upload attempt fails ends the pause before the next attempt
    // at once: no pause is slept, no second attempt made.
    void stop_in_the_pause_between_upload_attempts() {
        QVERIFY(connected([](FakeTracker& t) { t.failing_uploads = 1; }));
        _mgr->tracker.on_upload_failure = [this] { _worker->request_update_stop(); };
        _clock.clear();
        QCOMPARE(update_end(*_worker, [&] { _worker->network_info_update(IMAGES + "app_1.0.0.bin"); }),
                 "stopped: " + STOPPED);
        QVERIFY(!_clock.sleeps().contains(0.1));
        QCOMPARE(_mgr->tracker.files().size(), 0);
        QCOMPARE(_journal->all().filter("File upload chunk failed at offset").size(), 1);
    }

    // A stop ends the updates asked for before it, the running one and one still queued, and
    // never a later one: the update after a stopped one, and one after a stop that came between
    // updates (an answer that came late), run to their end.
    void a_stop_ends_only_the_updates_asked_for_before_it() {
        QVERIFY(connected());
        const QString file = IMAGES + "app_1.0.0.bin";
        const QString complete = QStringLiteral("complete: Network Info update complete");
        // The first update waits at its start until the second is queued and the stop asked.
        QSemaphore asked;
        QMetaObject::Connection hold = QObject::connect(
            _worker, &DeviceManagerWorker::progress_msg, _worker,
            [&](const QString& text) {
                if (text == "Network Info - Preparing update") asked.acquire();
            },
            Qt::DirectConnection);
        QSignalSpy stopped(_worker, &DeviceManagerWorker::update_stopped);
        QSignalSpy completed(_worker, &DeviceManagerWorker::update_complete);
        _worker->network_info_update(file);
        _worker->network_info_update(file);
        _worker->request_update_stop();
        asked.release(2);
        QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 2, 60000);
        QObject::disconnect(hold);
        QCOMPARE(completed.size(), 0);
        QCOMPARE(_mgr->tracker.files().size(), 0);

        QCOMPARE(update_end(*_worker, [&] { _worker->network_info_update(file); }), complete);
        _worker->request_update_stop();  // nothing runs
        QCOMPARE(update_end(*_worker, [&] { _worker->network_info_update(file); }), complete);
        QCOMPARE(stopped.size(), 2);
    }

    // The shipped clock: a wait that a stop may end wakes as the stop is requested from another
    // thread (an hour-long wait would otherwise hold the test to its time limit).
    void a_real_wait_ends_at_the_stop_request() {
        tw::RealClock real;
        tw::StopSignal stop;
        std::thread stopper([&] { stop.request(); });
        QVERIFY(real.sleep_until_stop(std::chrono::hours(1), stop));
        stopper.join();
        QVERIFY(real.sleep_until_stop(std::chrono::hours(1), stop));  // a stop stays requested
    }

    // Marked means committed: the device firmware step runs to its verified end; the BLE step
    // after it does not start.
    void stop_after_the_mark_finishes_that_step_only() {
        QVERIFY(connected());
        stop_on_progress("(1/2 - Device firmware) - Verifying firmware... this may take a minute");
        const qsizetype before = _journal->size();
        QCOMPARE(
            update_end(*_worker, [&] { _worker->firmware_update(IMAGES + "app_2.0.1.bin", IMAGES + "app_1.1.0.bin"); }),
            "stopped: " + STOPPED);
        QVERIFY(_journal->has("progress: (1/2 - Device firmware) - Final check... almost done!"));
        QVERIFY(!_journal->starting("fw_info 0 {\"version\": \"2.0.1\"").isEmpty());
        QVERIFY(_journal->starting("progress: (2/2").isEmpty());
        QVERIFY(_journal->all().mid(before).filter(QRegularExpression("^fw_info 1")).isEmpty());
        QCOMPARE(_mgr->tracker.ble_images.first().version, "0.5.0");
    }

    void stop_of_a_file_update_data() {
        QTest::addColumn<QString>("when");
        QTest::addColumn<bool>("applied");
        QTest::newRow("before the upload") << "Network Info - Preparing update" << false;
        QTest::newRow("once the apply command is sent")
            << "Network Info - Updating device... this may take a minute" << true;
    }
    void stop_of_a_file_update() {
        QFETCH(QString, when);
        QFETCH(bool, applied);
        QVERIFY(connected());
        stop_on_progress(when);
        const QString end = update_end(*_worker, [&] { _worker->network_info_update(IMAGES + "app_1.0.0.bin"); });
        QCOMPARE(end, applied ? QStringLiteral("complete: Network Info update complete") : "stopped: " + STOPPED);
        QCOMPARE(_journal->shell_commands().contains("network info /ext/ni.bin"), applied);
    }
};

QTEST_GUILESS_MAIN(TestDeviceMgrStop)
#include "test_device_mgr_stop.moc"
