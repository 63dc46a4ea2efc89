#pragma once
// Everything one tracker's operations share, on the device manager's thread: the link, the
// active port, the firmware's features, the connected flag, the stop request and the one place
// operations wait. The UART selection (UartSelector) and the reconnect after a reset
// (TrackerReconnect) are parts of their own that the session owns; operations reach them through
// uart() and reconnect().

#include "device/defaults.h"
#include "device/device_types.h"
#include "device/link/device_link.h"
#include "device/session/device_reports.h"
#include "device/session/session_errors.h"
#include "device/session/tracker_reconnect.h"
#include "device/session/uart_selector.h"
#include "device/session/user_fw_features.h"
#include "device/uart_switch/ftdi_uart_helper.h"
#include "support/clock.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class TrackerSession {
public:
    using LinkFactory = std::function<std::unique_ptr<DeviceLink>(const QString& port)>;

    // What the session reaches the outside world through; tests replace them.
    struct Seams {
        LinkFactory make_link;            // default: a SerialDeviceLink at smp::DEFAULT_BAUD
        FTDIUartHelper::Seams uart = {};  // the UART switch and the port listing it uses
    };

    static constexpr std::chrono::milliseconds SHELL_COMMAND_TIMEOUT{3000};
    static constexpr std::chrono::milliseconds DEVICE_LOG_SWITCH_WAIT{3000};
    static inline const QString DEVICE_LOGS_ON = QStringLiteral("log backend log_backend_uart enable inf");
    static inline const QString DEVICE_LOGS_OFF = QStringLiteral("log backend log_backend_uart disable");

    TrackerSession(DeviceReports& reports, Seams seams);
    ~TrackerSession();
    TrackerSession(const TrackerSession&) = delete;
    TrackerSession& operator=(const TrackerSession&) = delete;

    DeviceReports& reports() { return _reports; }

    // ---- The link ----
    // Closes any earlier link, then opens a new one on `port`.
    void open_link(const QString& port);
    // Closes and forgets the link; a failure while closing is logged and ignored.
    void drop_link();
    bool has_link() const { return _link != nullptr; }
    DeviceLink& link();  // throws DeviceManagerError "Device not connected"
    // The reconnect after a reset, on link(); its settings may be set from any thread before the
    // operation.
    TrackerReconnect& reconnect() { return _reconnect; }
    const TrackerReconnect& reconnect() const { return _reconnect; }
    // The tracker's UART log backend on or off (firmware without SMP shell: nothing). A refusal
    // of the command says the firmware has no SMP shell after all (learn_no_smp_shell).
    void switch_device_logs(bool enable);

    // ---- Waits and the stop request ----
    // Every fixed wait of an operation goes through here, reported as `wait` says; it lasts its bound.
    void wait(const DeviceWait& wait);
    // A wait before an update's point of no return: ends at once on a stop request, then throws
    // UpdateStopped.
    void wait_or_stop(const DeviceWait& wait);
    // Any thread. Every later stop point (and wait_or_stop) of an update ends it with UpdateStopped,
    // until clear_stop().
    void request_stop() { _stop.request(); }
    bool stop_requested() const { return _stop.requested(); }
    // The device manager's thread, between operations: a stop ends only what it was meant for.
    void clear_stop() { _stop.clear(); }
    void stop_point();  // throws UpdateStopped once a stop is requested

    // ---- Port and UART ----
    std::optional<QString> active_port() const { return _active_port; }
    void set_active_port(const QString& port) { _active_port = port; }
    // Selects the UART through uart(), moving the active port and the open link with it.
    void select_uart(UartSelect uart);
    // The UART switch and its settings (set before the operation).
    UartSelector& uart() { return _uart; }
    const UartSelector& uart() const { return _uart; }

    // ---- What is known about the tracker ----
    UserFwFeatures features() const;  // any thread
    void set_features(const UserFwFeatures& features);
    // The firmware refused the SMP shell command `cmd`: it has none, whatever its version or
    // capabilities promised; its shell commands go over the serial shell from now on.
    void learn_no_smp_shell(const QString& cmd);
    bool connected() const { return _connected.load(); }  // any thread
    void set_connected(bool connected) { _connected = connected; }
    // The connected tracker's USB serial number ("" when unknown), kept for when its port is gone.
    const QString& tracker_serial() const { return _tracker_serial; }
    void set_tracker_serial(const QString& serial) { _tracker_serial = serial; }

    // Local files the updates send: bytes handed in beforehand (already read and checked by
    // the caller), else read from the disk now.
    void set_file_contents(const QString& path, const QByteArray& data) { _file_contents.insert(path, data); }
    QByteArray read_local_file(const QString& path) const;

private:
    DeviceReports& _reports;
    LinkFactory _make_link;
    std::unique_ptr<DeviceLink> _link;
    std::optional<QString> _active_port;
    UartSelector _uart;
    TrackerReconnect _reconnect;
    tw::StopSignal _stop;
    QHash<QString, QByteArray> _file_contents;

    mutable QMutex _features_mutex;
    UserFwFeatures _features;
    std::atomic_bool _connected{false};
    QString _tracker_serial;
};
