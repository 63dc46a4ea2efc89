#pragma once
// The tracker the window is connected to, or working on, followed through the port scan's
// reports. Connecting and every UART switch make the FT-X withdraw its port and list it again a
// moment later, possibly under another port name and at another place in the enumeration; a
// scan in between misses it. The device selector keeps the held tracker's entry, name and
// position through such a gap: it finds the tracker again by its USB serial number, by its
// port, or as the one newly listed port, and keeps it in its place meanwhile.

#include "device/workers/port_scan_worker.h"

#include <QList>
#include <optional>

class HeldDevice {
public:
    // Reports in a row that may miss the tracker while nothing runs on it before it counts as
    // unplugged and the selector lets it go: longer than a UART switch waits for its port.
    static constexpr int MAX_MISSED_SCANS = 10;

    // `position`: its index among the trackers listed when it was picked; without one, its
    // place in the next report.
    void hold(const FoundDevice& device, std::optional<qsizetype> position = std::nullopt);
    void release();
    const std::optional<FoundDevice>& device() const { return _device; }

    struct Shown {
        QList<FoundDevice> devices;     // what the selector lists
        std::optional<qsizetype> held;  // where the held tracker is among them
    };
    // The selector's list for a new report, given the list shown so far. While an operation runs
    // (`busy`) the tracker is never let go: that operation reports how it ended.
    Shown follow(const QList<FoundDevice>& report, const QList<FoundDevice>& shown_before, bool busy);

private:
    std::optional<qsizetype> _find(const QList<FoundDevice>& report, const QList<FoundDevice>& shown_before) const;

    std::optional<FoundDevice> _device;
    std::optional<qsizetype> _position;
    int _missed_scans = 0;
};
