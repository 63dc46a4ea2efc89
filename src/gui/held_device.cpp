#include "gui/held_device.h"

#include <algorithm>

void HeldDevice::hold(const FoundDevice& device) {
    _device = device;
    _missed_scans = 0;
}

void HeldDevice::release() {
    _device.reset();
    _missed_scans = 0;
}

HeldDevice::Shown HeldDevice::follow(const QList<FoundDevice>& report, const QList<FoundDevice>& shown_before,
                                     bool busy) {
    if (!_device) return {report, std::nullopt};
    if (const std::optional<qsizetype> found = _find(report, shown_before)) {
        _device = report.at(*found);  // a second tracker may have renamed it, a switch moved it
        _missed_scans = 0;
        return {report, found};
    }
    if (!busy && ++_missed_scans > MAX_MISSED_SCANS) {
        release();
        return {report, std::nullopt};
    }
    QList<FoundDevice> devices = report;
    devices.append(*_device);
    return {devices, devices.size() - 1};
}

std::optional<qsizetype> HeldDevice::_find(const QList<FoundDevice>& report,
                                           const QList<FoundDevice>& shown_before) const {
    const auto port_is = [](const QString& port) { return [&port](const FoundDevice& d) { return d.port == port; }; };
    const auto by_port = std::find_if(report.begin(), report.end(), port_is(_device->port));
    if (by_port != report.end()) return by_port - report.begin();
    // Back under a new port name: the port that was not listed before. Among several new ones,
    // the one with the held tracker's name; otherwise it cannot be told apart yet.
    QList<qsizetype> new_ports;
    for (qsizetype i = 0; i < report.size(); ++i)
        if (std::none_of(shown_before.begin(), shown_before.end(), port_is(report.at(i).port))) new_ports << i;
    if (new_ports.size() == 1) return new_ports.first();
    std::optional<qsizetype> named;
    for (qsizetype i : new_ports) {
        if (report.at(i).name != _device->name) continue;
        if (named) return std::nullopt;
        named = i;
    }
    return named;
}
