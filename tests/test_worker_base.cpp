// The worker step loop, poke, shutdown and the owner's restart check, on real threads.
#include "device/safe_queue.h"
#include "device/workers/base_worker.h"
#include "support/log_capture.h"
#include "support/logging.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A worker whose step counts itself and runs a test-supplied body.
class ProbeWorker : public WorkerBase {
    Q_OBJECT
public:
    explicit ProbeWorker(int interval, std::function<void(int)> body = {}, QObject* parent = nullptr)
        : WorkerBase(parent, interval), _body(std::move(body)) {}
    ~ProbeWorker() override { stop_thread(); }

    std::atomic_int steps{0};

protected:
    void run_step() override {
        const int n = ++steps;
        if (_body) _body(n);
    }

private:
    std::function<void(int)> _body;
};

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
    void idle_loop_waits_the_interval_between_steps();
    void poke_during_step_starts_next_step_at_once();
    void pokes_add_up();
    void shutdown_of_idle_worker_ends_loop_without_terminating();
    void shutdown_terminates_a_step_that_does_not_return();
    void shutdown_before_the_thread_runs_still_stops_it();
    void failure_in_step_ends_thread_with_running_flag_set();
    void reboot_check_replaces_crashed_worker_only();
    void safe_queue_keeps_order_across_threads();
};

void TestWorkerBase::idle_loop_waits_the_interval_between_steps() {
    ProbeWorker worker(100);
    QCOMPARE(worker.wait_interval(), 100);
    QCOMPARE(ProbeWorker(5).wait_interval(), 5);
    QElapsedTimer timer;
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(worker.steps.load() >= 1, 5000);
    timer.start();
    const int first = worker.steps.load();
    QTRY_VERIFY_WITH_TIMEOUT(worker.steps.load() >= first + 5, 10000);
    const qint64 elapsed = timer.elapsed();
    // Five full waits of 100 ms cannot pass in less than ~400 ms; a loaded machine only adds time.
    QVERIFY2(elapsed >= 380, qPrintable(QString::number(elapsed)));
    QVERIFY(worker.running_flag());
    worker.shutdown();
    QVERIFY(worker.wait(5000));
}

void TestWorkerBase::poke_during_step_starts_next_step_at_once() {
    // The interval is a minute, so only the poke can make the second step happen in time.
    QSemaphore in_step, release_step;
    ProbeWorker worker(60000, [&](int n) {
        if (n == 1) {
            in_step.release();
            release_step.acquire();
        }
    });
    worker.start();
    QVERIFY(in_step.tryAcquire(1, 5000));
    worker.poke();
    release_step.release();
    QTRY_COMPARE_WITH_TIMEOUT(worker.steps.load(), 2, 5000);
    worker.shutdown();
    QVERIFY(worker.wait(5000));
}

void TestWorkerBase::pokes_add_up() {
    QSemaphore in_step, release_step;
    ProbeWorker worker(60000, [&](int n) {
        if (n == 1) {
            in_step.release();
            release_step.acquire();
        }
    });
    worker.start();
    QVERIFY(in_step.tryAcquire(1, 5000));
    worker.poke();
    worker.poke();
    worker.poke();
    release_step.release();
    QTRY_COMPARE_WITH_TIMEOUT(worker.steps.load(), 4, 5000);
    // Three permits give three steps, not more: the loop is back in its minute-long wait.
    QTest::qWait(300);
    QCOMPARE(worker.steps.load(), 4);
    worker.shutdown();
    QVERIFY(worker.wait(5000));
}

void TestWorkerBase::shutdown_of_idle_worker_ends_loop_without_terminating() {
    LogCapture capture;
    ProbeWorker worker(60000);
    QSignalSpy finished(&worker, &QThread::finished);
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(worker.steps.load(), 1, 5000);
    QElapsedTimer timer;
    timer.start();
    worker.shutdown();
    // Waking the minute-long wait is immediate; terminating would take the full 3000 ms first.
    QVERIFY2(timer.elapsed() < WorkerBase::THREAD_TERMINATE_DELAY_MS - 500,
             qPrintable(QString::number(timer.elapsed())));
    QVERIFY(worker.wait(5000));
    QVERIFY(!worker.running_flag());
    QCOMPARE(worker.steps.load(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    for (const QString& line : capture.lines()) QVERIFY2(!line.contains("terminating"), qPrintable(line));
}

void TestWorkerBase::shutdown_terminates_a_step_that_does_not_return() {
    LogCapture capture;
    QSemaphore in_step;
    std::atomic_bool step_returned{false};
    ProbeWorker worker(100, [&](int) {
        in_step.release();
        for (int i = 0; i < 600; ++i) QThread::msleep(50);  // 30 s, far beyond the shutdown wait
        step_returned = true;
    });
    worker.start();
    QVERIFY(in_step.tryAcquire(1, 5000));
    QElapsedTimer timer;
    timer.start();
    worker.shutdown();
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed >= WorkerBase::THREAD_TERMINATE_DELAY_MS - 100, qPrintable(QString::number(elapsed)));
    QVERIFY(worker.wait(10000));
    QVERIFY(!step_returned.load());
    QVERIFY(capture.lines().contains("WARNING:WorkerBase:ProbeWorker did not stop within 3000 ms - terminating"));
}

void TestWorkerBase::shutdown_before_the_thread_runs_still_stops_it() {
    for (int round = 0; round < 20; ++round) {
        ProbeWorker worker(60000);
        worker.start();
        worker.shutdown();  // races the thread's start on purpose
        QVERIFY(worker.wait(5000));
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
    ProbeWorker worker(100, [](int n) {
        if (n == 3) throw std::runtime_error("port enumeration broke");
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
