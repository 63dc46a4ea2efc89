#pragma once
// An FT-X holds every short answer back for its latency timer, 16 ms by default, and the tracker
// answers every upload chunk: that timer, not the line, sets the upload speed. While a
// LowLatencyPort lives, the tracker's open port runs with the shortest timer (1 ms):
// - a virtual tracker (a port in the virtual ports file) is asked through its control socket;
// - on Linux the serial driver gets ASYNC_LOW_LATENCY (TIOCGSERIAL/TIOCSSERIAL), which the FTDI
//   driver turns into a 1 ms timer; no root is needed for that flag;
// - elsewhere nothing changes here (the FTDI driver's port settings hold the timer).
// Where the request is refused (a pty, another driver) that is logged once per port at debug
// level and the port goes on unchanged. The destructor restores the previous setting, so it must
// run before the port closes.

#include <QString>
#include <optional>

namespace smp {
class SmpClient;
}

class LowLatencyPort {
public:
    // `client` must be connected, and must outlive this object.
    explicit LowLatencyPort(smp::SmpClient& client);
    ~LowLatencyPort();
    LowLatencyPort(const LowLatencyPort&) = delete;
    LowLatencyPort& operator=(const LowLatencyPort&) = delete;

    // True when the port now runs with the shortest latency timer because of this object.
    bool active() const { return _previous_flags.has_value() || !_virtual_control.isEmpty(); }

private:
    smp::SmpClient& _client;
    QString _virtual_control;            // set while a virtual tracker holds our request
    std::optional<int> _previous_flags;  // Linux: the driver's flags before ours
};
