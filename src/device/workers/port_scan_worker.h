#pragma once
// Lists the attached trackers: every serial port with the FT-X USB ids, numbered, reported as a
// list of FoundDevice on found_devices (the complete list after each scan):
//   {port "/dev/ttyUSB0", name "Quorvel TrailWren 1", serial "DK0A1B2C"}, {port "...", ...}
// (serial is the USB serial number, "" when the port has none: it tells trackers apart, since
// port names change when a tracker re-enumerates. A tracker keeps its number while it stays
// attached; see TrackerNumbers.)
//
// Where the system tells when ports come and go (PortMonitor), the worker sleeps until it does,
// then enumerates at once and SETTLE_SCANS more times one interval apart: a new port's USB ids
// reach the enumeration only once udev has read the device, a moment after its node appears. A
// change of the virtual ports file only has that file read again.
//
// Elsewhere (no monitor, or a watched folder went away) it scans once a second as a fallback.
// A full enumeration costs tens of milliseconds on a machine with many tty devices, so such a
// scan enumerates only when the ports' fingerprint changed (see PortScanSchedule) and otherwise
// reports the list of the last enumeration again.

#include "device/ports/port_monitor.h"
#include "device/ports/serial_ports.h"
#include "device/workers/base_worker.h"
#include "support/clock.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <atomic>
#include <functional>
#include <optional>

constexpr std::chrono::milliseconds PORT_SCAN_INTERVAL{1000};

// Whether a fallback scan must enumerate the ports, from their fingerprint (serial_ports_fingerprint()):
// - when it differs from the last scan's, and for SETTLE after that: a new port's USB ids reach
//   the enumeration only once udev has read the device, a moment after its node appears;
// - at least every FULL_SCAN_INTERVAL, in case a change slips past the fingerprint;
// - always without a fingerprint (systems that have none).
class PortScanSchedule {
public:
    static constexpr std::chrono::seconds SETTLE{3};
    static constexpr std::chrono::seconds FULL_SCAN_INTERVAL{10};

    // `now`: tw::clock().now(). True when the caller must enumerate now.
    bool enumeration_due(const std::optional<QByteArray>& fingerprint, tw::Seconds now);

private:
    std::optional<QByteArray> _fingerprint;
    tw::Seconds _changed_at{};
    std::optional<tw::Seconds> _enumerated_at;
};

// One entry of the device list: the port's name for opening it, the name shown, and the USB
// serial number ("" when none).
struct FoundDevice {
    QString port;
    QString name;
    QString serial;
    bool operator==(const FoundDevice&) const = default;
};
Q_DECLARE_METATYPE(FoundDevice)

// Numbers the trackers of successive lists so that a number stays with its tracker while it is
// listed: a tracker already numbered keeps its number, and a new one takes the lowest free
// number. A tracker that left keeps its number for KEEP (a reset or UART switch lists it again
// well within that, possibly on another port), so that a tracker plugged in meanwhile does not
// take it. Trackers are known by their USB serial number, or by their port when they have none.
class TrackerNumbers {
public:
    static constexpr std::chrono::seconds KEEP{60};

    // Names `trackers` "Quorvel TrailWren 1", "Quorvel TrailWren 2", ... and notes the numbers;
    // `now`: tw::clock().now().
    void name(QList<FoundDevice>& trackers, tw::Seconds now);

private:
    struct Left {
        int number = 0;
        tw::Seconds at{};
    };
    QHash<QString, int> _listed;  // the last list's numbers, by identity
    QHash<QString, Left> _left;   // trackers that left, with the number kept for their return
};

// What a scan looks at and how it learns of changes; tests replace them.
struct PortScanSeams {
    std::function<QList<SerialPortEntry>()> list_system_ports = list_system_serial_ports;
    std::function<QList<SerialPortEntry>()> list_virtual_ports = list_virtual_serial_ports;
    std::function<std::optional<QByteArray>()> fingerprint = serial_ports_fingerprint;
    PortWatchPaths watch = PortWatchPaths::of_this_system();
    std::chrono::milliseconds interval = PORT_SCAN_INTERVAL;  // between settling scans, and between fallback scans
};

class PortScanWorker : public WorkerBase {
    Q_OBJECT
public:
    using Seams = PortScanSeams;
    static constexpr int SETTLE_SCANS = 3;  // after a change, besides the one at once

    explicit PortScanWorker(QObject* parent = nullptr, Seams seams = {});
    ~PortScanWorker() override;

    // The trackers among `ports`, in their order, unnamed.
    static QList<FoundDevice> trackers_among(const QList<SerialPortEntry>& ports);

    // Whether the system tells of port changes (otherwise the worker scans once a second).
    bool monitored() const { return _monitor.watching(); }

signals:
    void found_devices(const QList<FoundDevice>& devices);

protected:
    NextStep run_step() override;

private:
    NextStep _scan_on_change();
    NextStep _scan_by_fingerprint();
    void _report();

    Seams _seams;
    PortMonitor _monitor;  // lives on the owner's thread, as this object does
    // Set by the monitor's handlers (owner's thread), taken by the steps; both true at first.
    std::atomic_bool _system_changed{true};
    std::atomic_bool _virtual_changed{true};
    int _settle_scans_left = 0;
    PortScanSchedule _schedule;
    TrackerNumbers _numbers;
    QList<SerialPortEntry> _system_ports;   // of the last enumeration
    QList<SerialPortEntry> _virtual_ports;  // of the last read of the ports file
};
