#pragma once
// The base of every background worker: a thread whose loop runs one step at a time. Requests go
// in through a queue of the subclass plus poke(); results come out only as the subclass's
// signals (queued to the receiver's thread).
//
// Each step says what comes after it (NextStep): with nothing due the loop sleeps until it is
// poked, however long that takes; with work due it steps again after the interval, or sooner
// when poked. So an idle worker costs nothing, and the interval only paces work that is due.
//
// Stopping is cooperative: shutdown() ends the loop after the current step and waits for it.
//
// Owner pattern (GUI thread):
//   void Owner::create_worker() {
//       _worker = new SomeWorker(this);
//       connect(_worker, &SomeWorker::some_result, this, &Owner::on_result);
//       connect(_worker, &QThread::finished, this, &Owner::worker_finished);
//       _worker->start();
//   }
//   void Owner::worker_finished() { worker_reboot_check(log, _worker, [this] { create_worker(); }); }
//   close: _worker->shutdown();

#include <QSemaphore>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>

namespace tw {
class Logger;
}

class WorkerBase : public QThread {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds DEFAULT_THREAD_INTERVAL{100};  // between steps while work is due
    static constexpr std::chrono::milliseconds SHUTDOWN_WARNING{3000};  // shutdown warns when the step outlasts this

    // What a step leaves for the loop.
    enum class NextStep {
        WhenPoked,      // nothing due: sleep until poked, without a timeout
        AfterInterval,  // work is due: step again after the interval, or at once when poked
    };

    explicit WorkerBase(QObject* parent = nullptr,
                        std::chrono::milliseconds thread_wait_interval = DEFAULT_THREAD_INTERVAL);
    // Stops a thread that is still running (an owner that forgot shutdown must not crash the app).
    ~WorkerBase() override;

    // Any thread: wakes the loop for one extra step. Permits add up.
    void poke();

    // Owner's thread: ends the loop after the current step and waits until the thread has ended.
    // A step that is still busy after SHUTDOWN_WARNING is logged and waited for, never killed.
    // Called on the worker's own thread (from a step), it only asks the loop to end.
    void shutdown();

    // True while the loop is meant to go on: set when the thread starts, cleared by shutdown only.
    // Still true after a failure escaped a step; that is what worker_reboot_check looks at.
    bool running_flag() const { return _running.load(); }

    std::chrono::milliseconds wait_interval() const { return _wait_interval; }

protected:
    void run() override;
    // One unit of work on the worker's thread; the base does nothing and has nothing due. A
    // failure (exception) escaping it ends the thread with the running flag still set.
    virtual NextStep run_step();

    // Called once by shutdown on the caller's thread, before it waits: a subclass whose steps
    // can take long makes the current one end at its next safe point. The base does nothing.
    virtual void on_stop_requested() {}

    // For subclass destructors: ends the thread before the subclass's members go away.
    void stop_thread();

private:
    std::atomic_bool _running{false};
    std::atomic_bool _stop_requested{false};
    std::chrono::milliseconds _wait_interval;
    QSemaphore _sem{0};
};

// For owners, from the worker's `finished` handler: when the worker ended without being shut
// down, logs "worker crashed - rebooting" at debug level and calls init_method, which creates,
// wires, stores and starts the replacement. The ended worker is then deleted later (deleteLater).
// A worker that was shut down, or a null worker, is left alone.
void worker_reboot_check(const tw::Logger& logger, WorkerBase* worker, const std::function<void()>& init_method);
