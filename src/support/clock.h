#pragma once
// The clock seam: every fixed wait of the program (retry pauses, waits after a reset, polls)
// goes through tw::clock(), so tests can run them in virtual time and see which waits were asked for.
// Device I/O timeouts (waiting for bytes on a port) are real time and do not go through here.

#include <QCoro/QCoroTask>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tw {

// Seconds with a fraction: the clock's own unit, to which every std::chrono duration converts.
using Seconds = std::chrono::duration<double>;

// A stop request that any thread may raise, and that wakes a wait on it at once (Clock::sleep_until_stop).
class StopSignal {
public:
    void request();
    bool requested() const { return _requested.load(); }
    // Lowers it again, for the next operation; only while no wait runs on it.
    void clear();
    // Real time: blocks up to `timeout`; true when the stop came first.
    bool wait_for(Seconds timeout);

private:
    std::atomic_bool _requested{false};
    std::mutex _mutex;
    std::condition_variable _woken;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual void sleep(Seconds wait) = 0;  // blocks the calling thread
    virtual Seconds now() = 0;             // monotonic, for deadlines of polling loops
    // A wait for a coroutine on an event loop's thread, which must go on serving events.
    // By default it passes through sleep(): a test clock's virtual, recorded wait.
    virtual QCoro::Task<> async_sleep(Seconds wait);
    // A wait that ends early when `stop` is requested; true when it did (then the caller stops).
    // By default: no wait at all once stopped, else sleep() and look again.
    virtual bool sleep_until_stop(Seconds wait, StopSignal& stop);
};

// The shipped clock: real time; async_sleep() is a timer of the event loop.
class RealClock final : public Clock {
public:
    void sleep(Seconds wait) override;
    Seconds now() override;
    QCoro::Task<> async_sleep(Seconds wait) override;
    bool sleep_until_stop(Seconds wait, StopSignal& stop) override;
};

Clock& clock();
// Installs a clock for the whole process (tests); nullptr restores real time. Not owned.
void set_clock(Clock* clock);

}  // namespace tw
