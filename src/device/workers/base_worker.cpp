#include "device/workers/base_worker.h"

#include "support/logging.h"

#include <QDeadlineTimer>
#include <exception>

namespace {
const tw::Logger _log("WorkerBase");
}

WorkerBase::WorkerBase(QObject* parent, std::chrono::milliseconds thread_wait_interval)
    : QThread(parent), _wait_interval(thread_wait_interval) {}

WorkerBase::~WorkerBase() { stop_thread(); }

void WorkerBase::poke() { _sem.release(1); }

void WorkerBase::run() {
    // A shutdown that came before the thread got here must still stop the loop.
    _running.store(true);
    if (_stop_requested.load()) _running.store(false);

    try {
        while (_running.load()) {
            const NextStep next = run_step();
            if (!_running.load()) break;
            // shutdown() clears the flag before it releases its permit, so neither wait can miss it.
            if (next == NextStep::AfterInterval) _sem.tryAcquire(1, int(_wait_interval.count()));
            else _sem.acquire(1);
        }
    } catch (const std::exception& e) {
        _log.exception(QStringLiteral("Exception in worker thread %1").arg(metaObject()->className()), e);
    } catch (...) {
        _log.error(QStringLiteral("Exception in worker thread %1\nTraceback: unknown exception")
                       .arg(metaObject()->className()));
    }
    // After a failure _running stays true: the owner's restart check replaces the worker.
}

WorkerBase::NextStep WorkerBase::run_step() { return NextStep::WhenPoked; }

void WorkerBase::shutdown() {
    const bool first_request = !_stop_requested.exchange(true);
    _running.store(false);
    _sem.release(1);
    if (first_request) on_stop_requested();
    if (QThread::currentThread() == this) return;  // a step asked: the loop ends when it returns
    if (wait(QDeadlineTimer(SHUTDOWN_WARNING))) return;
    // The thread is never killed: a step cut off at a random point could leave the port, the
    // UART switch or a lock in any state, and the unwinding a kill relies on aborts the program
    // when it lands in a noexcept function. A step ends soon after a stop (its clock waits wake
    // at once, its device reads have timeouts), so shutdown keeps waiting for it.
    _log.warning(QStringLiteral("%1 did not stop within %2 ms - waiting for its current step to end")
                     .arg(metaObject()->className())
                     .arg(SHUTDOWN_WARNING.count()));
    wait();
}

void WorkerBase::stop_thread() {
    if (isRunning()) shutdown();
}

void worker_reboot_check(const tw::Logger& logger, WorkerBase* worker, const std::function<void()>& init_method) {
    if (worker == nullptr || !worker->running_flag()) return;
    logger.debug(QStringLiteral("worker crashed - rebooting"));
    init_method();
    worker->deleteLater();
}
