#pragma once
// The clock seam: every fixed wait of the program (retry pauses, waits after a reset, polls)
// goes through tw::clock(), so tests can run them in virtual time and see which waits were asked for.
// Device I/O timeouts (waiting for bytes on a port) are real time and do not go through here.

#include <QList>
#include <QMutex>

namespace tw {

class Clock {
public:
    virtual ~Clock() = default;
    virtual void sleep(double seconds) = 0;  // blocks the calling thread
    virtual double monotonic() = 0;          // seconds, for deadlines of polling loops
};

// The shipped clock: real time.
class RealClock final : public Clock {
public:
    void sleep(double seconds) override;
    double monotonic() override;
};

// Test clock: sleep() returns at once (after yielding the thread) and advances virtual time.
// Thread-safe; records every wait so tests can assert what was asked for.
class VirtualClock final : public Clock {
public:
    void sleep(double seconds) override;
    double monotonic() override;
    QList<double> sleeps() const;
    double total_slept() const;
    void clear();
    void advance(double seconds);

private:
    mutable QMutex _mutex;
    double _now = 0.0;
    QList<double> _sleeps;
};

// Test clock for waits that must still let real things happen (a port coming back): sleeps
// `factor` of each wait in real time; monotonic() runs at 1/factor speed so deadlines scale too.
// Records waits like VirtualClock.
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(double factor) : _factor(factor) {}
    void sleep(double seconds) override;
    double monotonic() override;
    QList<double> sleeps() const;

private:
    double _factor;
    mutable QMutex _mutex;
    QList<double> _sleeps;
};

Clock& clock();
// Installs a clock for the whole process (tests); nullptr restores real time. Not owned.
void set_clock(Clock* clock);

}  // namespace tw
