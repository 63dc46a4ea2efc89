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
    QString device;              // exactly the name used to open the port
    std::optional<quint16> vid;  // USB ids; none for a port that is not USB
    std::optional<quint16> pid;
    QString serial_number;    // USB serial number ("" when none)
    QString virtual_control;  // virtual trackers only: the UART switch endpoint
};

constexpr const char* VIRTUAL_PORTS_ENV = "TRAILWREN_VIRTUAL_PORTS";

// Every port, in this order: the system's ports as Qt SerialPort enumerates them, then the
// virtual trackers of the ports file (when the environment variable is set). Thread-safe; reads
// the system and the file afresh on every call. A missing, unreadable or malformed file adds no
// ports and logs one warning per distinct problem (not one per call).
QList<SerialPortEntry> list_serial_ports();

// A cheap summary of what list_serial_ports() would see: equal summaries mean no port came or
// went (Linux: the entries of /sys/class/tty with their inode numbers, so a port that went and
// came back differs; and the virtual ports file's name and contents). nullopt where the system
// offers nothing cheap to look at: then only an enumeration tells.
std::optional<QByteArray> serial_ports_fingerprint();

// The parts of list_serial_ports(), for callers and tests that need one side only.
QList<SerialPortEntry> list_system_serial_ports();
QList<SerialPortEntry> list_virtual_serial_ports();

// Look-ups over one fresh enumeration: the port named `device`, and the first port whose USB
// serial number is `serial_number` (never matches an empty serial number).
std::optional<SerialPortEntry> find_serial_port_by_device(const QString& device);

// Whether the port is there now: its device node exists (a USB-UART's goes when it is unplugged,
// a pseudo-terminal's with its other end); where ports have no node, whether it is listed.
bool serial_port_present(const QString& device);
std::optional<SerialPortEntry> find_serial_port_by_serial_number(const QString& serial_number);
