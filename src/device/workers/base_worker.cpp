#include "device/workers/base_worker.h"

#include "support/logging.h"

#include <exception>

namespace {
const tw::Logger _log("WorkerBase");
}

WorkerBase::WorkerBase(QObject* parent, int thread_wait_interval)
    : QThread(parent), _wait_interval(thread_wait_interval) {}

WorkerBase::~WorkerBase() { stop_thread(); }

void WorkerBase::poke() { _sem.release(1); }

// Under ASan, the frames a cancellation unwinds keep their stack poison, and ASan's own
// handling of the rethrow below then fails on it: this one function goes uninstrumented
// (the steps it calls are checked as before).
#if defined(__GNUC__) || defined(__clang__)
#define TW_NO_SANITIZE_ADDRESS __attribute__((no_sanitize("address")))
#else
#define TW_NO_SANITIZE_ADDRESS
#endif

TW_NO_SANITIZE_ADDRESS void WorkerBase::run() {
    // A shutdown that came before the thread got here must still stop the loop.
    _running.store(true);
    if (_stop_requested.load()) _running.store(false);

    try {
        while (_running.load()) {
            run_step();
            _sem.tryAcquire(1, _wait_interval);
        }
    } catch (const std::exception& e) {
        _log.exception(QStringLiteral("Exception in worker thread %1").arg(metaObject()->className()), e);
        return;  // _running stays true, _ended is not released: the owner replaces the worker
    } catch (...) {
        // With glibc, terminate() cancels the thread by unwinding it, and only catch (...) sees
        // that unwind (binding it to abi::__forced_unwind& binds a null reference): it must go on.
        if (_terminating.load()) throw;
        _log.error(QStringLiteral("Exception in worker thread %1\nTraceback: unknown exception")
                       .arg(metaObject()->className()));
        return;
    }
    _ended.release(1);
}

void WorkerBase::run_step() {}

void WorkerBase::shutdown() {
    _stop_requested.store(true);
    _running.store(false);
    _sem.release(1);
    if (!isRunning()) return;  // never started, or already ended: nothing to wait for
    if (!_ended.tryAcquire(1, THREAD_TERMINATE_DELAY_MS)) {
        _log.warning(QStringLiteral("%1 did not stop within %2 ms - terminating")
                         .arg(metaObject()->className())
                         .arg(THREAD_TERMINATE_DELAY_MS));
        _terminating.store(true);
        terminate();
    }
}

void WorkerBase::stop_thread() {
    if (!isRunning()) return;
    _stop_requested.store(true);
    _running.store(false);
    _sem.release(1);
    if (!wait(THREAD_TERMINATE_DELAY_MS)) {
        _terminating.store(true);
        terminate();
        wait();
    }
}

void worker_reboot_check(const tw::Logger& logger, WorkerBase* worker, const std::function<void()>& init_method) {
    if (worker == nullptr || !worker->running_flag()) return;
    logger.debug(QStringLiteral("worker crashed - rebooting"));
    init_method();
    worker->deleteLater();
}
