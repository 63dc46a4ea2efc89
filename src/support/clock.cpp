#include "support/clock.h"

#include <QElapsedTimer>
#include <QMutexLocker>
#include <QThread>
#include <atomic>
#include <numeric>

namespace tw {
namespace {
RealClock g_real_clock;
std::atomic<Clock*> g_clock{&g_real_clock};
}  // namespace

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

void VirtualClock::sleep(double seconds) {
    {
        QMutexLocker lock(&_mutex);
        _sleeps.append(seconds);
        if (seconds > 0) _now += seconds;
    }
    // Let other threads (the simulator's reader, queued signals) make progress.
    QThread::yieldCurrentThread();
    QThread::usleep(200);
}

double VirtualClock::monotonic() {
    QMutexLocker lock(&_mutex);
    return _now;
}

QList<double> VirtualClock::sleeps() const {
    QMutexLocker lock(&_mutex);
    return _sleeps;
}

double VirtualClock::total_slept() const {
    const QList<double> s = sleeps();
    return std::accumulate(s.begin(), s.end(), 0.0);
}

void VirtualClock::clear() {
    QMutexLocker lock(&_mutex);
    _sleeps.clear();
}

void VirtualClock::advance(double seconds) {
    QMutexLocker lock(&_mutex);
    _now += seconds;
}

void ScaledClock::sleep(double seconds) {
    {
        QMutexLocker lock(&_mutex);
        _sleeps.append(seconds);
    }
    RealClock().sleep(seconds * _factor);
}

double ScaledClock::monotonic() { return RealClock().monotonic() / _factor; }

QList<double> ScaledClock::sleeps() const {
    QMutexLocker lock(&_mutex);
    return _sleeps;
}

Clock& clock() { return *g_clock.load(); }

void set_clock(Clock* clock) { g_clock.store(clock ? clock : &g_real_clock); }

}  // namespace tw
