#pragma once
// Everything one tracker's operations share, on the device manager's thread: the link, the
// UART switch and the selection it last made, the active port, the reconnect after a reset,
// the firmware's features, the connected flag, the stop request and the one place operations wait.
//
// Files: tracker_session.cpp (link, waits, reconnect, features), tracker_session_uart.cpp
// (UART selection).

#include "device/defaults.h"
#include "device/device_types.h"
#include "device/link/device_link.h"
#include "device/session/device_reports.h"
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
#include <stdexcept>

// Failures raised by the operations' own steps ("Device not connected", a wrong echo ...).
class DeviceManagerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An update that stopped at a safe point because a stop was requested.
class UpdateStopped : public DeviceManagerError {
public:
    using DeviceManagerError::DeviceManagerError;
};

// Tells the reports of a wait for as long as it lives (wait_ended also when the wait throws).
class ReportedWait {
public:
    ReportedWait(DeviceReports& reports, const DeviceWait& wait) : _reports(reports) { _reports.wait_started(wait); }
    ~ReportedWait() { _reports.wait_ended(); }
    ReportedWait(const ReportedWait&) = delete;
    ReportedWait& operator=(const ReportedWait&) = delete;

private:
    DeviceReports& _reports;
};

class TrackerSession {
public:
    using LinkFactory = std::function<std::unique_ptr<DeviceLink>(const QString& port)>;

    // What the session reaches the outside world through; tests replace them.
    struct Seams {
        LinkFactory make_link;            // default: a SerialDeviceLink at smp::DEFAULT_BAUD
        FTDIUartHelper::Seams uart = {};  // the UART switch and the port listing it uses
    };

    static constexpr std::chrono::milliseconds DEFAULT_RECONNECT_DELAY{5000};
    static constexpr std::chrono::milliseconds RECONNECT_SETTLE{1000};
    static constexpr std::chrono::milliseconds SHELL_COMMAND_TIMEOUT{3000};
    static constexpr std::chrono::milliseconds DEVICE_LOG_SWITCH_WAIT{3000};
    // After the boot banner: echoes until the application answers (failure: the checks decide).
    static constexpr int BANNER_ECHO_ATTEMPTS = 5;
    static inline const QString BANNER_ECHO_TEXT = QStringLiteral("Connection test ok");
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
    // The tracker was told to reset: closes, waits for the port to settle, reopens. The one place
    // that decides when a rebooting tracker can be talked to again. Before the close it listens,
    // sending nothing, for the application's boot banner for at most `delay` (a bootloader that
    // waits for serial recovery keeps whatever it hears during the swap and then stays in
    // recovery); once the banner came it echoes until the application answers. With fixed
    // waits, or with no banner within `delay`, it has waited the whole `delay`. Not a stop point.
    void reconnect_after_reset(std::chrono::milliseconds delay = DEFAULT_RECONNECT_DELAY);
    // Any thread, before the operation: wait the whole delay after a reset (firmware without a
    // banner, or a banner that cannot be trusted), and the start of the banner line.
    void set_fixed_reset_waits(bool fixed) { _fixed_reset_waits = fixed; }
    bool fixed_reset_waits() const { return _fixed_reset_waits; }
    void set_boot_banner(const QString& banner);
    QString boot_banner() const;
    // The tracker's UART log backend on or off (firmware without SMP shell: nothing).
    void switch_device_logs(bool enable);

    // ---- Waits and the stop request ----
    // Every fixed wait of an operation goes through here, reported as `wait` says; it lasts its bound.
    void wait(const DeviceWait& wait);
    // A wait before an update's point of no return: ends at once on a stop request, then throws
    // UpdateStopped.
    void wait_or_stop(const DeviceWait& wait);
    // Any thread. Every later stop point (and wait_or_stop) of an update ends it with UpdateStopped.
    void request_stop() { _stop.request(); }
    bool stop_requested() const { return _stop.requested(); }
    void stop_point();  // throws UpdateStopped once a stop is requested

    // ---- Port and UART ----
    std::optional<QString> active_port() const { return _active_port; }
    void set_active_port(const QString& port) { _active_port = port; }
    // Before any operation: the USB serial number of the one tracker this session serves.
    void pin_serial_number(const QString& serial) { _pinned_serial_number = serial; }
    void set_hide_ble_fw_update(bool hide) { _hide_ble_fw_update = hide; }
    bool ble_fw_handling() const { return !_hide_ble_fw_update; }
    // Points the tracker's UART at `uart`; the link (if open) follows the port to its new name.
    void select_uart(UartSelect uart);
    // The pins may stand anywhere: the next selection switches for certain.
    void forget_uart_selection() { _current_uart_selection.reset(); }
    std::optional<QString> usb_serial_of(const QString& port) const;
    void close_uart_switch() { _uart_switch.close(); }

    // ---- What is known about the tracker ----
    UserFwFeatures features() const;  // any thread
    void set_features(const UserFwFeatures& features);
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
    std::optional<QString> _fallback_serial_number() const;
    // True once the banner came within `bound`; false after the whole bound. Only a whole line
    // counts: one printed before the reset's answer comes from the firmware that was reset.
    bool _listen_for_boot_banner(std::chrono::milliseconds bound, std::chrono::milliseconds step_bound);
    void _echo_until_answered();

    DeviceReports& _reports;
    LinkFactory _make_link;
    std::function<QList<SerialPortEntry>()> _list_ports;
    FTDIUartHelper _uart_switch;
    std::unique_ptr<DeviceLink> _link;
    std::optional<QString> _active_port;
    std::optional<UartSelect> _current_uart_selection;
    QString _pinned_serial_number;
    std::atomic_bool _hide_ble_fw_update{HIDE_BLE_FW_UPDATE};
    std::atomic_bool _fixed_reset_waits{FIXED_RESET_WAITS};
    mutable QMutex _banner_mutex;
    QString _boot_banner = DEFAULT_BOOT_BANNER;
    tw::StopSignal _stop;
    QHash<QString, QByteArray> _file_contents;

    mutable QMutex _features_mutex;
    UserFwFeatures _features;
    std::atomic_bool _connected{false};
    QString _tracker_serial;
};
