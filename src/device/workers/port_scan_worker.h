#pragma once
// Lists the attached trackers about once a second: every serial port with the FT-X USB ids,
// named by position, reported as a JSON list on found_devices (a fresh, complete list each scan):
//   [{"port": "/dev/ttyUSB0", "name": "Quorvel TrailWren 1"}, {"port": "...", "name": "Quorvel TrailWren 2"}]

#include "device/serial_ports.h"
#include "device/workers/base_worker.h"

#include <QList>
#include <QString>

constexpr int PORT_SCAN_INTERVAL_MS = 1000;

// One entry of the device list: the port's name for opening it, and the name shown.
struct FoundDevice {
    QString port;
    QString name;
    bool operator==(const FoundDevice&) const = default;
};

class PortScanWorker : public WorkerBase {
    Q_OBJECT
public:
    explicit PortScanWorker(QObject* parent = nullptr);
    ~PortScanWorker() override;

    // The trackers among `ports`, in their order, named "Quorvel TrailWren" when alone and
    // "Quorvel TrailWren 1", "... 2" by position otherwise.
    static QList<FoundDevice> trackers_among(const QList<SerialPortEntry>& ports);
    static QString device_list_json(const QList<FoundDevice>& devices);
    // For the receiver of found_devices: the list back from its text; empty when malformed.
    static QList<FoundDevice> parse_device_list(const QString& text);

signals:
    void found_devices(const QString& devices_json);

protected:
    void run_step() override;
};
