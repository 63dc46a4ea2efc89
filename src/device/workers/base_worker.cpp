#include "device/workers/base_worker.h"

#include "support/logging.h"

#include <exception>

#if defined(__GLIBC__) || defined(__linux__)
#include <cxxabi.h>
#define TW_HAS_FORCED_UNWIND 1
#endif

namespace {
const tw::Logger _log("WorkerBase");
}

WorkerBase::WorkerBase(QObject* parent, int thread_wait_interval)
    : QThread(parent), _wait_interval(thread_wait_interval) {}

WorkerBase::~WorkerBase() { stop_thread(); }

void WorkerBase::poke() { _sem.release(1); }

void WorkerBase::run() {
    // A shutdown that came before the thread got here must still stop the loop.
    _running.store(true);
    if (_stop_requested.load()) _running.store(false);

    try {
        while (_running.load()) {
            run_step();
            _sem.tryAcquire(1, _wait_interval);
        }
    }
#ifdef TW_HAS_FORCED_UNWIND
    catch (abi::__forced_unwind&) {
        throw;  // terminate() cancels the thread by unwinding it; that must go on
    }
#endif
    catch (const std::exception& e) {
        _log.exception(QStringLiteral("Exception in worker thread %1").arg(metaObject()->className()), e);
        return;  // _running stays true, _ended is not released: the owner replaces the worker
    } catch (...) {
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
        terminate();
    }
}

void WorkerBase::stop_thread() {
    if (!isRunning()) return;
    _stop_requested.store(true);
    _running.store(false);
    _sem.release(1);
    if (!wait(THREAD_TERMINATE_DELAY_MS)) {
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
