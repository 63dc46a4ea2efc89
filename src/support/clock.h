#pragma once
// The clock seam: every fixed wait of the program (retry pauses, waits after a reset, polls)
// goes through tw::clock(), so tests can run them in virtual time and see which waits were asked for.
// Device I/O timeouts (waiting for bytes on a port) are real time and do not go through here.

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

Clock& clock();
// Installs a clock for the whole process (tests); nullptr restores real time. Not owned.
void set_clock(Clock* clock);

}  // namespace tw
