/*
 * Supplies the process-wide clock through an atomic pointer, and a stop flag that a wait can
 * watch. Clock's default waits go through sleep(), while RealClock replaces them with an event
 * loop timer and a wait on the signal's condition variable.
 */
#include "support/clock.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>

namespace tw {
namespace {
RealClock g_real_clock;
std::atomic<Clock*> g_clock{&g_real_clock};
}  // namespace

void StopSignal::request() {
    {
        // Set under the mutex, so that a waiter cannot miss the notification between checking the
        // flag and blocking.
        std::lock_guard lock(_mutex);
        _requested = true;
    }
    _woken.notify_all();
}

void StopSignal::clear() {
    std::lock_guard lock(_mutex);
    _requested = false;
}

bool StopSignal::wait_for(Seconds timeout) {
    std::unique_lock lock(_mutex);
    return _woken.wait_for(lock, std::max(timeout, Seconds::zero()), [this] { return _requested.load(); });
}

bool Clock::sleep_until_stop(Seconds wait, StopSignal& stop) {
    if (stop.requested()) return true;
    sleep(wait);
    return stop.requested();
}

bool RealClock::sleep_until_stop(Seconds wait, StopSignal& stop) { return stop.wait_for(wait); }

QCoro::Task<> Clock::async_sleep(Seconds wait) {
    sleep(wait);
    co_return;
}

QCoro::Task<> RealClock::async_sleep(Seconds wait) {
    // The cast drops fractions of a millisecond: 0.0015 s waits 1 ms.
    co_await QCoro::sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
}

void RealClock::sleep(Seconds wait) {
    if (wait > Seconds::zero())
        QThread::usleep(
            static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count()));
}

Seconds RealClock::now() {
    // Started by the first call, so only differences between readings carry meaning.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return std::chrono::nanoseconds(timer.nsecsElapsed());
}

Clock& clock() { return *g_clock.load(); }

void set_clock(Clock* clock) { g_clock.store(clock ? clock : &g_real_clock); }

}  // namespace tw
