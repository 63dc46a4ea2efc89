#pragma once
// A clock for tests and benchmarks of the fleet update: the fixed waits (half a second and
// more: the waits after a reset, between retries) take `factor` of their time; shorter waits
// (polls around a UART switch) and the deadlines stay real, so ports still have their time to
// come back.

#include "support/clock.h"

namespace fleet {

class ScaledWaits final : public tw::Clock {
public:
    static constexpr std::chrono::milliseconds FIXED_WAIT{500};

    explicit ScaledWaits(double factor) : _factor(factor) {}
    void sleep(tw::Seconds wait) override { _real.sleep(wait >= FIXED_WAIT ? wait * _factor : wait); }
    tw::Seconds now() override { return _real.now(); }

private:
    double _factor;
    tw::RealClock _real;
};

}  // namespace fleet
