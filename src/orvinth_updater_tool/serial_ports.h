#pragma once
// The one place that lists serial ports: the system's ports (Qt SerialPort) plus, when the
// environment variable TRAILWREN_VIRTUAL_PORTS names a JSON file, the virtual trackers listed
// there by the device simulator:
//   [{"port": "/dev/pts/7", "vid": 1027, "pid": 24597, "serial": "TW000001", "control": "..."}]
// ("control" is optional: where the simulator takes UART switch requests for that tracker.)

#include <QList>
#include <QString>
#include <optional>

struct SerialPortEntry {
    QString device;                 // exactly the name used to open the port
    std::optional<quint16> vid;     // USB ids; none for a port that is not USB
    std::optional<quint16> pid;
    QString serial_number;          // USB serial number ("" when none)
    QString virtual_control;        // virtual trackers only: the UART switch endpoint
};

constexpr const char* VIRTUAL_PORTS_ENV = "TRAILWREN_VIRTUAL_PORTS";

QList<SerialPortEntry> list_serial_ports();
