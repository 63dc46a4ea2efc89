#pragma once
// A test clock for runs that switch a virtual tracker's UART: fixed waits (0.5 s and more) pass
// in virtual time; the short polls and settle waits around a switch (0.02 s to 0.5 s) pass in
// real time, so the tracker's port can really come back within the program's 8-s port search.
// Shorter waits (the serial shell's polls) stay virtual unless `real_from` takes them in too.
// Every wait is recorded.

#include "support/clock.h"

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QThread>
#include <algorithm>

class PortWaitClock : public tw::Clock {
public:
    // `real_from`: the shortest wait that passes in real time (0: every wait under 0.5 s).
    explicit PortWaitClock(double real_from = 0.02) : _real_from(real_from) { _real.start(); }

    void sleep(tw::Seconds wait) override {
        const double seconds = wait.count();
        const bool real = seconds >= _real_from && seconds < 0.5;
        {
            QMutexLocker lock(&_mutex);
            _sleeps.append(seconds);
            if (!real) _virtual += seconds;
        }
        if (real) QThread::usleep(static_cast<unsigned long>(seconds * 1e6));
        else QThread::yieldCurrentThread();
    }
    tw::Seconds now() override {
        QMutexLocker lock(&_mutex);
        return std::chrono::nanoseconds(_real.nsecsElapsed()) + tw::Seconds(_virtual);
    }
    // The fixed waits asked for, in order.
    QList<double> fixed_waits() const {
        QMutexLocker lock(&_mutex);
        QList<double> out;
        for (double s : _sleeps)
            if (s >= 0.5) out << s;
        return out;
    }
    int count(double seconds) const {
        QMutexLocker lock(&_mutex);
        return int(std::count_if(_sleeps.begin(), _sleeps.end(), [&](double s) { return qFuzzyCompare(s, seconds); }));
    }
    void clear() {
        QMutexLocker lock(&_mutex);
        _sleeps.clear();
    }

private:
    const double _real_from;
    mutable QMutex _mutex;
    QElapsedTimer _real;
    double _virtual = 0.0;
    QList<double> _sleeps;
};
