#include "device/workers/port_scan_worker.h"

#include "device/defaults.h"
#include "support/clock.h"

#include <QSet>
#include <QStringList>

bool PortScanSchedule::enumeration_due(const std::optional<QByteArray>& fingerprint, tw::Seconds now) {
    if (!fingerprint) return true;
    if (fingerprint != _fingerprint) {
        _fingerprint = fingerprint;
        _changed_at = now;
    }
    const bool due = !_enumerated_at || now - _changed_at < SETTLE || now - *_enumerated_at >= FULL_SCAN_INTERVAL;
    if (due) _enumerated_at = now;
    return due;
}

PortScanWorker::PortScanWorker(QObject* parent, Seams seams)
    : WorkerBase(parent, seams.interval), _seams(std::move(seams)), _monitor(_seams.watch) {
    qRegisterMetaType<QList<FoundDevice>>();
    connect(&_monitor, &PortMonitor::system_ports_changed, this, [this] {
        _system_changed = true;
        poke();
    });
    connect(&_monitor, &PortMonitor::virtual_ports_changed, this, [this] {
        _virtual_changed = true;
        poke();
    });
    // The fallback scan takes over at its next step; this one wakes it.
    connect(&_monitor, &PortMonitor::watch_lost, this, [this] { poke(); });
}

PortScanWorker::~PortScanWorker() { stop_thread(); }

WorkerBase::NextStep PortScanWorker::run_step() {
    // Nothing is caught here: a failing enumeration ends the thread and the owner restarts it.
    return _monitor.watching() ? _scan_on_change() : _scan_by_fingerprint();
}

WorkerBase::NextStep PortScanWorker::_scan_on_change() {
    // The flags are taken before the enumeration: a change during it brings another step.
    const bool system_changed = _system_changed.exchange(false);
    const bool virtual_changed = _virtual_changed.exchange(false);
    // A step woken only for the ports file leaves the settling scans to their interval.
    const bool enumerate = system_changed || (!virtual_changed && _settle_scans_left > 0);
    if (system_changed) _settle_scans_left = SETTLE_SCANS;
    else if (enumerate) --_settle_scans_left;

    if (enumerate) _system_ports = _seams.list_system_ports();
    if (virtual_changed) _virtual_ports = _seams.list_virtual_ports();
    if (enumerate || virtual_changed) _report();
    return _settle_scans_left > 0 ? NextStep::AfterInterval : NextStep::WhenPoked;
}

WorkerBase::NextStep PortScanWorker::_scan_by_fingerprint() {
    // The fingerprint is taken first: a change during the enumeration shows at the next scan.
    if (_schedule.enumeration_due(_seams.fingerprint(), tw::clock().now())) {
        _system_ports = _seams.list_system_ports();
        _virtual_ports = _seams.list_virtual_ports();
    }
    _report();
    // Should the monitor come back, its first step lists everything afresh.
    _system_changed = _virtual_changed = true;
    return NextStep::AfterInterval;
}

void PortScanWorker::_report() {
    QList<FoundDevice> trackers = trackers_among(_system_ports + _virtual_ports);
    _numbers.name(trackers, tw::clock().now());
    emit found_devices(trackers);
}

QList<FoundDevice> PortScanWorker::trackers_among(const QList<SerialPortEntry>& ports) {
    QList<FoundDevice> trackers;
    for (const SerialPortEntry& port : ports)
        if (port.vid == TRAILWREN_VID && port.pid == TRAILWREN_PID)
            trackers.append({.port = port.device, .name = QString(), .serial = port.serial_number});
    return trackers;
}

void TrackerNumbers::name(QList<FoundDevice>& trackers, tw::Seconds now) {
    // Two ports with one serial number (a copied virtual port) are told apart by their ports.
    QStringList keys;
    for (const FoundDevice& tracker : std::as_const(trackers)) {
        QString key = tracker.serial.isEmpty() ? QString() : QStringLiteral("serial:") + tracker.serial;
        if (key.isEmpty() || keys.contains(key)) key = QStringLiteral("port:") + tracker.port;
        keys << key;
    }
    _left.removeIf([now](const auto& entry) { return now - entry.value().at > KEEP; });
    QSet<int> taken;  // listed now, or kept for a tracker that left
    for (const Left& left : std::as_const(_left)) taken.insert(left.number);
    QHash<QString, int> listed;
    const auto take = [&](const QString& key, int number) {
        listed.insert(key, number);
        taken.insert(number);
        _left.remove(key);
    };
    for (const QString& key : std::as_const(keys))
        if (_listed.contains(key)) take(key, _listed.value(key));
    for (const QString& key : std::as_const(keys))
        if (!listed.contains(key) && _left.contains(key)) take(key, _left.value(key).number);
    for (const QString& key : std::as_const(keys)) {
        if (listed.contains(key)) continue;
        int number = 1;
        while (taken.contains(number)) ++number;
        take(key, number);
    }
    for (auto it = _listed.cbegin(); it != _listed.cend(); ++it)
        if (!listed.contains(it.key())) _left.insert(it.key(), {.number = it.value(), .at = now});
    _listed = listed;
    for (qsizetype i = 0; i < trackers.size(); ++i)
        trackers[i].name = QStringLiteral("%1 %2").arg(TRAILWREN_NAME).arg(listed.value(keys.at(i)));
}
