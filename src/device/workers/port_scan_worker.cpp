#include "device/workers/port_scan_worker.h"

#include "device/defaults.h"
#include "support/clock.h"
#include "support/json_text.h"

#include <QJsonArray>
#include <QJsonObject>

bool PortScanSchedule::enumeration_due(const std::optional<QByteArray>& fingerprint, double now) {
    if (!fingerprint) return true;
    if (fingerprint != _fingerprint) {
        _fingerprint = fingerprint;
        _changed_at = now;
    }
    const bool due = !_enumerated_at || now - _changed_at < SETTLE_S || now - *_enumerated_at >= FULL_SCAN_INTERVAL_S;
    if (due) _enumerated_at = now;
    return due;
}

PortScanWorker::PortScanWorker(QObject* parent, Seams seams)
    : WorkerBase(parent, PORT_SCAN_INTERVAL_MS), _seams(std::move(seams)) {}

PortScanWorker::~PortScanWorker() { stop_thread(); }

void PortScanWorker::run_step() {
    // Nothing is caught here: a failing enumeration ends the thread and the owner restarts it.
    // The fingerprint is taken first: a change during the enumeration shows at the next scan.
    if (_schedule.enumeration_due(_seams.fingerprint(), tw::clock().monotonic()))
        _devices_json = device_list_json(trackers_among(_seams.list_ports()));
    emit found_devices(_devices_json);
}

QList<FoundDevice> PortScanWorker::trackers_among(const QList<SerialPortEntry>& ports) {
    QList<FoundDevice> trackers;
    for (const SerialPortEntry& port : ports)
        if (port.vid == TRAILWREN_VID && port.pid == TRAILWREN_PID)
            trackers.append({port.device, QString(), port.serial_number});
    name_by_position(trackers);
    return trackers;
}

void PortScanWorker::name_by_position(QList<FoundDevice>& trackers) {
    // Names are positions, not identities: a lone tracker carries no number.
    for (qsizetype i = 0; i < trackers.size(); ++i)
        trackers[i].name =
            trackers.size() == 1 ? TRAILWREN_NAME : QStringLiteral("%1 %2").arg(TRAILWREN_NAME).arg(i + 1);
}

QString PortScanWorker::device_list_json(const QList<FoundDevice>& devices) {
    QStringList items;
    for (const FoundDevice& device : devices)
        items << tw::json::dumps_object({{QStringLiteral("port"), device.port},
                                         {QStringLiteral("name"), device.name},
                                         {QStringLiteral("serial"), device.serial}});
    return tw::json::dumps_array(items);
}

QList<FoundDevice> PortScanWorker::parse_device_list(const QString& text) {
    bool ok = false;
    const QJsonValue value = tw::json::parse(text, &ok);
    QList<FoundDevice> devices;
    if (!ok || !value.isArray()) return devices;
    for (const QJsonValue& item : value.toArray()) {
        const QJsonObject object = item.toObject();
        const QJsonValue port = object.value(QStringLiteral("port"));
        const QJsonValue name = object.value(QStringLiteral("name"));
        const QJsonValue serial = object.value(QStringLiteral("serial"));
        if (!port.isString() || !name.isString()) return {};
        devices.append({port.toString(), name.toString(), serial.toString()});
    }
    return devices;
}
