#pragma once
// Clocks for tests, installed with tw::set_clock().

#include "support/clock.h"

#include <QList>
#include <QMutex>

namespace tw {

// Test clock: sleep() returns at once (after yielding the thread) and advances virtual time.
// Thread-safe; records every wait so tests can assert what was asked for.
class VirtualClock final : public Clock {
public:
    void sleep(Seconds wait) override;
    Seconds now() override;
    QList<double> sleeps() const;  // in seconds
    double total_slept() const;
    void clear();
    void advance(Seconds time);
    void advance(double seconds) { advance(Seconds(seconds)); }

private:
    mutable QMutex _mutex;
    double _now = 0.0;
    QList<double> _sleeps;
};

// Test clock for waits that must still let real things happen (a port coming back): sleeps
// `factor` of each wait in real time; now() runs at 1/factor speed so deadlines scale too.
// Records waits like VirtualClock.
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(double factor) : _factor(factor) {}
    void sleep(Seconds wait) override;
    Seconds now() override;
    QList<double> sleeps() const;  // in seconds

private:
    double _factor;
    mutable QMutex _mutex;
    QList<double> _sleeps;
};

// Installs `clock` for as long as it lives, then puts back the clock installed before it.
class InstalledClock {
public:
    explicit InstalledClock(Clock& clock) : _previous(&tw::clock()) { set_clock(&clock); }
    ~InstalledClock() { set_clock(_previous); }
    InstalledClock(const InstalledClock&) = delete;
    InstalledClock& operator=(const InstalledClock&) = delete;

private:
    Clock* _previous;
};

}  // namespace tw
