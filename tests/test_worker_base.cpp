// The worker step loop (asleep until poked, paced while work is due), cooperative shutdown and
// the owner's restart check, on real threads.
#include "device/workers/base_worker.h"
#include "device/workers/safe_queue.h"
#include "support/log_capture.h"
#include "support/logging.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A worker whose step counts itself, runs a test-supplied body and leaves what the body says
// (nothing due unless it says otherwise). It records stop requests.
class ProbeWorker : public WorkerBase {
    Q_OBJECT
public:
    using Body = std::function<NextStep(int)>;
    explicit ProbeWorker(int interval, Body body = {}, QObject* parent = nullptr)
        : WorkerBase(parent, std::chrono::milliseconds(interval)), _body(std::move(body)) {}
    ~ProbeWorker() override { stop_thread(); }

    std::atomic_int steps{0};
    std::atomic_int stop_requests{0};

protected:
    NextStep run_step() override {
        const int n = ++steps;
        return _body ? _body(n) : NextStep::WhenPoked;
    }
    void on_stop_requested() override { ++stop_requests; }

private:
    Body _body;
};

using NextStep = WorkerBase::NextStep;

// An owner as the window or a panel is one: creates, wires and restarts its worker.
class Owner : public QObject {
public:
    explicit Owner(std::function<ProbeWorker*(Owner*)> make) : _make(std::move(make)) {}
    ProbeWorker* worker = nullptr;
    int created = 0;
    const tw::Logger log{"Owner"};

    void create_worker() {
        worker = _make(this);
        ++created;
        connect(worker, &QThread::finished, this, [this] { worker_finished(); });
        worker->start();
    }
    void worker_finished() {
        worker_reboot_check(log, worker, [this] { create_worker(); });
    }

private:
    std::function<ProbeWorker*(Owner*)> _make;
};

}  // namespace

class TestWorkerBase : public QObject {
    Q_OBJECT
private slots:
    void idle_worker_sleeps_until_poked();
    void due_work_is_paced_by_the_interval();
    void poke_during_step_starts_next_step_at_once();
    void pokes_add_up();
    void shutdown_of_idle_worker_ends_loop_at_once();
    void shutdown_asks_a_long_step_to_stop_and_waits_for_it();
    void shutdown_waits_for_a_step_that_ignores_the_stop();
    void shutdown_from_a_step_ends_the_loop_after_it();
    void shutdown_before_the_thread_runs_still_stops_it();
    void failure_in_step_ends_thread_with_running_flag_set();
    void reboot_check_replaces_crashed_worker_only();
    void safe_queue_keeps_order_across_threads();
};

void TestWorkerBase::idle_worker_sleeps_until_poked() {
    // With a 1 ms interval a timed wait would give about a hundred steps in the pause below.
    ProbeWorker worker(1);
    QCOMPARE(worker.wait_interval(), std::chrono::milliseconds(1));
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(worker.steps.load(), 1, 5000);
    QTest::qWait(100);
    QCOMPARE(worker.steps.load(), 1);
    worker.poke();
    QTRY_COMPARE_WITH_TIMEOUT(worker.steps.load(), 2, 5000);
    QTest::qWait(50);
    QCOMPARE(worker.steps.load(), 2);
    worker.shutdown();
    QVERIFY(worker.isFinished());
}

void TestWorkerBase::due_work_is_paced_by_the_interval() {
    // Work is due for the first five steps; the sixth leaves nothing.
    QMutex mutex;
    QList<qint64> started_at;
    QElapsedTimer clock;
    clock.start();
    ProbeWorker worker(100, [&](int n) {
        QMutexLocker lock(&mutex);
        started_at << clock.elapsed();
        return n < 6 ? NextStep::AfterInterval : NextStep::WhenPoked;
    });
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(worker.steps.load(), 6, 10000);
    QTest::qWait(300);
    QCOMPARE(worker.steps.load(), 6);
    {
        QMutexLocker lock(&mutex);
        // A full wait of 100 ms each; a loaded machine only adds time.
        for (qsizetype i = 1; i < started_at.size(); ++i)
            QVERIFY2(started_at[i] - started_at[i - 1] >= 95,
                     qPrintable(QString::number(started_at[i] - started_at[i - 1])));
    }
    QVERIFY(worker.running_flag());
    worker.shutdown();
    QVERIFY(worker.isFinished());
}

void TestWorkerBase::poke_during_step_starts_next_step_at_once() {
    // The interval is a minute, so only the poke can make the second step happen in time.
    QSemaphore in_step, release_step;
    ProbeWorker worker(60000, [&](int n) {
        if (n == 1) {
            in_step.release();
            release_step.acquire();
        }
        return NextStep::AfterInterval;
    });
    worker.start();
    QVERIFY(in_step.tryAcquire(1, 5000));
    worker.poke();
    release_step.release();
    QTRY_COMPARE_WITH_TIMEOUT(worker.steps.load(), 2, 5000);
    worker.shutdown();
    QVERIFY(worker.isFinished());
}

void TestWorkerBase::pokes_add_up() {
    QSemaphore in_step, release_step;
    ProbeWorker worker(1, [&](int n) {
        if (n == 1) {
            in_step.release();
            release_step.acquire();
        }
        return NextStep::WhenPoked;
    });
    worker.start();
    QVERIFY(in_step.tryAcquire(1, 5000));
    worker.poke();
    worker.poke();
    worker.poke();
    release_step.release();
    QTRY_COMPARE_WITH_TIMEOUT(worker.steps.load(), 4, 5000);
    // Three permits give three steps, not more: the loop is back asleep.
    QTest::qWait(100);
    QCOMPARE(worker.steps.load(), 4);
    worker.shutdown();
    QVERIFY(worker.isFinished());
}

void TestWorkerBase::shutdown_of_idle_worker_ends_loop_at_once() {
    LogCapture capture;
    ProbeWorker worker(60000);
    QSignalSpy finished(&worker, &QThread::finished);
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(worker.steps.load(), 1, 5000);
    QElapsedTimer timer;
    timer.start();
    worker.shutdown();
    // Waking the sleep is immediate: far below the time after which shutdown warns.
    QVERIFY2(timer.elapsed() < WorkerBase::SHUTDOWN_WARNING.count() - 500,
             qPrintable(QString::number(timer.elapsed())));
    QVERIFY(worker.isFinished());
    QVERIFY(!worker.running_flag());
    QCOMPARE(worker.steps.load(), 1);
    QCOMPARE(worker.stop_requests.load(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    worker.shutdown();  // again: nothing to do, the hook is not called twice
    QCOMPARE(worker.stop_requests.load(), 1);
    QVERIFY(capture.matching("WARNING", "WorkerBase").isEmpty());
}

void TestWorkerBase::shutdown_asks_a_long_step_to_stop_and_waits_for_it() {
    // The step would run for a minute, but it looks for the stop between its pieces of work.
    LogCapture capture;
    QSemaphore in_step;
    std::atomic_bool step_returned{false};
    ProbeWorker* probe = nullptr;
    ProbeWorker worker(100, [&](int) {
        in_step.release();
        for (int i = 0; i < 6000 && probe->stop_requests.load() == 0; ++i) QThread::msleep(10);
        step_returned = true;
        return NextStep::AfterInterval;
    });
    probe = &worker;
    worker.start();
    QVERIFY(in_step.tryAcquire(1, 5000));
    QElapsedTimer timer;
    timer.start();
    worker.shutdown();
    QVERIFY2(timer.elapsed() < WorkerBase::SHUTDOWN_WARNING.count() - 500,
             qPrintable(QString::number(timer.elapsed())));
    QVERIFY(step_returned.load());
    QVERIFY(worker.isFinished());
    QCOMPARE(worker.steps.load(), 1);  // no step after the stop
    QVERIFY(capture.matching("WARNING", "WorkerBase").isEmpty());
}

void TestWorkerBase::shutdown_waits_for_a_step_that_ignores_the_stop() {
    LogCapture capture;
    QSemaphore in_step, release_step;
    std::atomic_bool step_returned{false};
    ProbeWorker worker(100, [&](int) {
        in_step.release();
        release_step.acquire();
        step_returned = true;
        return NextStep::AfterInterval;
    });
    worker.start();
    QVERIFY(in_step.tryAcquire(1, 5000));
    std::atomic_bool shutdown_returned{false};
    std::thread owner([&] {
        worker.shutdown();
        shutdown_returned = true;
    });
    const QString warning(
        "WARNING:WorkerBase:ProbeWorker did not stop within 3000 ms - waiting for its current step to end");
    QTRY_VERIFY_WITH_TIMEOUT(capture.contains(warning), 10000);
    // Past the warning the step still runs, whole, and shutdown still waits for it.
    QVERIFY(worker.isRunning());
    QVERIFY(!shutdown_returned.load());
    release_step.release();
    owner.join();
    QVERIFY(step_returned.load());
    QVERIFY(worker.isFinished());
    QCOMPARE(worker.steps.load(), 1);
}

void TestWorkerBase::shutdown_from_a_step_ends_the_loop_after_it() {
    ProbeWorker* probe = nullptr;
    ProbeWorker worker(1, [&](int n) {
        if (n == 2) probe->shutdown();  // must not wait for its own thread
        return NextStep::AfterInterval;
    });
    probe = &worker;
    worker.start();
    QVERIFY(worker.wait(5000));
    QCOMPARE(worker.steps.load(), 2);
    QVERIFY(!worker.running_flag());
}

void TestWorkerBase::shutdown_before_the_thread_runs_still_stops_it() {
    for (int round = 0; round < 20; ++round) {
        ProbeWorker worker(60000);
        worker.start();
        worker.shutdown();  // races the thread's start on purpose
        QVERIFY(worker.isFinished());
        QVERIFY(!worker.running_flag());
    }
    ProbeWorker never_started(100);
    QElapsedTimer timer;
    timer.start();
    never_started.shutdown();
    QVERIFY(timer.elapsed() < 1000);
    QCOMPARE(never_started.steps.load(), 0);
}

void TestWorkerBase::failure_in_step_ends_thread_with_running_flag_set() {
    LogCapture capture;
    ProbeWorker worker(1, [](int n) {
        if (n == 3) throw std::runtime_error("port enumeration broke");
        return NextStep::AfterInterval;
    });
    QSignalSpy finished(&worker, &QThread::finished);
    worker.start();
    QVERIFY(worker.wait(10000));
    QCOMPARE(worker.steps.load(), 3);
    QVERIFY(worker.running_flag());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    QVERIFY(capture.lines().contains(
        "ERROR:WorkerBase:Exception in worker thread ProbeWorker\nTraceback: port enumeration broke"));
}

void TestWorkerBase::reboot_check_replaces_crashed_worker_only() {
    LogCapture capture;
    // The first worker's step throws; every replacement idles.
    Owner owner([](Owner* o) {
        const bool first = o->created == 0;
        return new ProbeWorker(
            100,
            [first](int) {
                if (first) throw std::runtime_error("boom");
                return NextStep::AfterInterval;
            },
            o);
    });
    owner.create_worker();
    QPointer<ProbeWorker> crashed = owner.worker;
    QTRY_COMPARE_WITH_TIMEOUT(owner.created, 2, 5000);
    QVERIFY(owner.worker != crashed.data());
    QTRY_VERIFY_WITH_TIMEOUT(owner.worker->steps.load() >= 2, 5000);
    QVERIFY(owner.worker->isRunning());
    QVERIFY(capture.lines().contains("DEBUG:Owner:worker crashed - rebooting"));
    QTRY_VERIFY_WITH_TIMEOUT(crashed.isNull(), 5000);  // the dead worker is disposed of

    // A shut-down worker is not replaced.
    ProbeWorker* stopped = owner.worker;
    QSignalSpy finished(stopped, &QThread::finished);
    stopped->shutdown();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    QCoreApplication::processEvents();
    QCOMPARE(owner.created, 2);
    QCOMPARE(owner.worker, stopped);
    QCOMPARE(capture.lines().count("DEBUG:Owner:worker crashed - rebooting"), 1);

    worker_reboot_check(owner.log, nullptr, [&] { owner.create_worker(); });
    QCOMPARE(owner.created, 2);
}

void TestWorkerBase::safe_queue_keeps_order_across_threads() {
    SafeQueue<int> queue;
    QVERIFY(queue.empty());
    QVERIFY(!queue.try_pop().has_value());
    constexpr int count = 20000;
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) queue.push(i);
    });
    std::vector<int> taken;
    taken.reserve(count);
    QElapsedTimer timer;
    timer.start();
    while (int(taken.size()) < count && timer.elapsed() < 20000) {
        if (auto item = queue.try_pop()) taken.push_back(*item);
    }
    producer.join();
    QCOMPARE(int(taken.size()), count);
    for (int i = 0; i < count; ++i) QCOMPARE(taken[size_t(i)], i);
    QVERIFY(queue.empty());

    queue.push(7);
    queue.push(8);
    QCOMPARE(queue.size(), 2);
    QCOMPARE(queue.clear(), 2);
    QVERIFY(!queue.try_pop().has_value());
}

QTEST_GUILESS_MAIN(TestWorkerBase)
#include "test_worker_base.moc"
