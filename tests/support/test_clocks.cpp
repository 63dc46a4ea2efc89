/*
 * Records the waits asked of two test clocks under a mutex: one adds positive waits to a virtual
 * time, the other really sleeps a scaled part of each.
 */
#include "support/test_clocks.h"

#include <QMutexLocker>
#include <QThread>
#include <numeric>

namespace tw {

void VirtualClock::sleep(Seconds wait) {
    const double seconds = wait.count();
    {
        QMutexLocker lock(&_mutex);
        _sleeps.append(seconds);
        if (seconds > 0) _now += seconds;
    }
    // Let other threads (the simulator's reader, queued signals) make progress.
    QThread::yieldCurrentThread();
    QThread::usleep(200);
}

Seconds VirtualClock::now() {
    QMutexLocker lock(&_mutex);
    return Seconds(_now);
}

QList<double> VirtualClock::sleeps() const {
    QMutexLocker lock(&_mutex);
    return _sleeps;
}

double VirtualClock::total_slept() const {
    // Sums a copy, because sleeps() takes the lock itself and QMutex is not recursive.
    const QList<double> s = sleeps();
    return std::accumulate(s.begin(), s.end(), 0.0);
}

void VirtualClock::clear() {
    QMutexLocker lock(&_mutex);
    _sleeps.clear();
}

void VirtualClock::advance(Seconds time) {
    QMutexLocker lock(&_mutex);
    _now += time.count();
}

void ScaledClock::sleep(Seconds wait) {
    {
        QMutexLocker lock(&_mutex);
        _sleeps.append(wait.count());
    }
    RealClock().sleep(wait * _factor);
}

// With a factor of 0.1, a 10 s wait takes 1 s of real time, which counts as 10 s here.
Seconds ScaledClock::now() { return RealClock().now() / _factor; }

QList<double> ScaledClock::sleeps() const {
    QMutexLocker lock(&_mutex);
    return _sleeps;
}

}  // namespace tw
