#pragma once
// A clock for tests and benchmarks of the fleet update: the fixed waits (half a second and
// more: the waits after a reset, between retries) take `factor` of their time; shorter waits
// (polls around a UART switch) and the deadlines stay real, so ports still have their time to
// come back.

#include "support/clock.h"

namespace fleet {

class ScaledWaits final : public tw::Clock {
public:
    static constexpr double FIXED_WAIT_S = 0.5;

    explicit ScaledWaits(double factor) : _factor(factor) {}
    void sleep(double seconds) override { _real.sleep(seconds >= FIXED_WAIT_S ? seconds * _factor : seconds); }
    double monotonic() override { return _real.monotonic(); }

private:
    double _factor;
    tw::RealClock _real;
};

}  // namespace fleet
