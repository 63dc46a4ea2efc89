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
        std::lock_guard lock(_mutex);
        _requested = true;
    }
    _woken.notify_all();
}

bool StopSignal::wait_for(Seconds timeout) {
    std::unique_lock lock(_mutex);
    return _woken.wait_for(lock, std::max(timeout, Seconds::zero()), [this] { return _requested.load(); });
}

bool Clock::sleep_until_stop(double seconds, StopSignal& stop) {
    if (stop.requested()) return true;
    sleep(seconds);
    return stop.requested();
}

bool RealClock::sleep_until_stop(double seconds, StopSignal& stop) { return stop.wait_for(Seconds(seconds)); }

QCoro::Task<> Clock::async_sleep(double seconds) {
    sleep(seconds);
    co_return;
}

QCoro::Task<> RealClock::async_sleep(double seconds) {
    co_await QCoro::sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(Seconds(seconds)));
}

void RealClock::sleep(double seconds) {
    if (seconds > 0) QThread::usleep(static_cast<unsigned long>(seconds * 1e6));
}

double RealClock::monotonic() {
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return double(timer.nsecsElapsed()) / 1e9;
}

Clock& clock() { return *g_clock.load(); }

void set_clock(Clock* clock) { g_clock.store(clock ? clock : &g_real_clock); }

}  // namespace tw
