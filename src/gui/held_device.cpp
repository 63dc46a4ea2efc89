#include "gui/held_device.h"

#include <algorithm>

void HeldDevice::hold(const FoundDevice& device, std::optional<qsizetype> position) {
    _device = device;
    _position = position ? std::optional(std::max<qsizetype>(*position, 0)) : std::nullopt;
    _missed_scans = 0;
}

void HeldDevice::release() {
    _device.reset();
    _position.reset();
    _missed_scans = 0;
}

HeldDevice::Shown HeldDevice::follow(const QList<FoundDevice>& report, const QList<FoundDevice>& shown_before,
                                     bool busy) {
    if (!_device) return {report, std::nullopt};
    const std::optional<qsizetype> found = _find(report, shown_before);
    if (found) {
        _missed_scans = 0;
    } else if (!busy && ++_missed_scans > MAX_MISSED_SCANS) {
        release();
        return {report, std::nullopt};
    }
    // The others in the report's order, the held tracker in its place (its port and name as now
    // listed, or as last seen while it is away).
    QList<FoundDevice> devices = report;
    FoundDevice held = *_device;
    if (found) {
        held.port = report.at(*found).port;
        held.name = report.at(*found).name;
        if (!report.at(*found).serial.isEmpty()) held.serial = report.at(*found).serial;
        devices.removeAt(*found);
    }
    const qsizetype position = std::min(_position.value_or(found.value_or(devices.size())), devices.size());
    _position = position;
    devices.insert(position, held);
    _device = held;
    return {devices, position};
}

std::optional<qsizetype> HeldDevice::_find(const QList<FoundDevice>& report,
                                           const QList<FoundDevice>& shown_before) const {
    const auto index_where = [&report](auto matches) -> std::optional<qsizetype> {
        const auto it = std::find_if(report.begin(), report.end(), matches);
        if (it == report.end()) return std::nullopt;
        return it - report.begin();
    };
    // The serial number is the tracker's identity; port names and positions are not. Ports
    // without one (other systems, other adapters) are matched by port name, then as new ports.
    const QString& serial = _device->serial;
    if (!serial.isEmpty())
        if (const auto by_serial = index_where([&serial](const FoundDevice& d) { return d.serial == serial; }))
            return by_serial;
    const auto could_be = [&serial](const FoundDevice& d) { return serial.isEmpty() || d.serial.isEmpty(); };
    const QString& port = _device->port;
    if (const auto by_port = index_where([&](const FoundDevice& d) { return d.port == port && could_be(d); }))
        return by_port;
    // Back under a new port name: the one port that was not listed before; among several new
    // ones it cannot be told apart yet.
    const auto listed_before = [&shown_before](const FoundDevice& d) {
        return std::any_of(shown_before.begin(), shown_before.end(),
                           [&d](const FoundDevice& before) { return before.port == d.port; });
    };
    QList<qsizetype> new_ports;
    for (qsizetype i = 0; i < report.size(); ++i)
        if (!listed_before(report.at(i)) && could_be(report.at(i))) new_ports << i;
    if (new_ports.size() == 1) return new_ports.first();
    return std::nullopt;
}
