#pragma once
// An update's stop request. Any thread raises it, and a wait on it wakes at once; the device
// manager lowers it again between operations, so that a stop ends the operation it was meant for
// and never the next one. (A tw::StopSignal stays raised for good: lowering starts a fresh one.)

#include "support/clock.h"

#include <memory>
#include <mutex>

class StopRequest {
public:
    void request();          // any thread
    bool requested() const;  // any thread
    // The device manager's thread, while no wait of its own runs on signal().
    void clear();
    // For Clock::sleep_until_stop on the device manager's thread: valid until the next clear().
    tw::StopSignal& signal();

private:
    mutable std::mutex _mutex;
    std::unique_ptr<tw::StopSignal> _signal = std::make_unique<tw::StopSignal>();
};
