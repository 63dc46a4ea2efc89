/*
 * Lists the serial ports that carry the tracker's USB ids and picks the ones asked for. `all`,
 * serial numbers and ports add up, and a named tracker that is not attached raises NoTrackerError
 * even when `all` is set. A selection that asks for nothing gives an empty list without an error.
 */
#include "fleet_targets.h"

#include "device/defaults.h"
#include "device/ports/serial_ports.h"

#include <algorithm>

namespace fleet {

QList<Target> find_targets(const TargetSelection& selection) {
    QList<Target> attached;
    for (const SerialPortEntry& entry : list_serial_ports())
        if (entry.vid == TRAILWREN_VID && entry.pid == TRAILWREN_PID)
            attached.append({.serial = entry.serial_number, .port = entry.device});

    QList<Target> chosen;
    // A tracker named both by serial number and by port is added once. Empty serials do not count
    // as equal, so two ports that report none both stay.
    const auto add = [&chosen](const Target& target) {
        const bool known = std::any_of(chosen.begin(), chosen.end(), [&](const Target& t) {
            return t.port == target.port || (!target.serial.isEmpty() && t.serial == target.serial);
        });
        if (!known) chosen.append(target);
    };
    if (selection.all) {
        for (const Target& target : attached) add(target);
        if (chosen.isEmpty()) throw NoTrackerError(QStringLiteral("no tracker found"));
    }
    for (const QString& serial : selection.serials) {
        const auto it =
            std::find_if(attached.begin(), attached.end(), [&](const Target& t) { return t.serial == serial; });
        if (it == attached.end())
            throw NoTrackerError(QStringLiteral("no tracker with serial number %1 found").arg(serial));
        add(*it);
    }
    for (const QString& port : selection.ports) {
        const auto it = std::find_if(attached.begin(), attached.end(), [&](const Target& t) { return t.port == port; });
        if (it == attached.end()) throw NoTrackerError(QStringLiteral("no tracker found on port %1").arg(port));
        add(*it);
    }
    // Compared as text: TW10 comes before TW9, and ports without a serial number come first.
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const Target& a, const Target& b) { return a.serial < b.serial; });
    return chosen;
}

}  // namespace fleet
