#pragma once
// The background thread that owns the one connection to a tracker. The window queues
// operations (connect, disconnect, updates); the worker runs them one at a time, each to its
// end, and reports through signals. The configuration tab's shell commands and statistics
// reads are awaited on the GUI thread but run here too, between operations, so no two
// exchanges ever overlap on the port and none uses a connection being closed or replaced.
//
// The worker only queues, dispatches and reports: the tracker's state lives in its
// TrackerSession, each operation is a class of its own under device/operations/.

#include "device/device_types.h"
#include "device/files/modem_fw_package.h"
#include "device/operations/operation_records.h"
#include "device/session/tracker_session.h"
#include "device/session/user_fw_features.h"
#include "device/workers/base_worker.h"
#include "device/workers/safe_queue.h"

#include <QFuture>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class DeviceManagerWorker : public WorkerBase {
    Q_OBJECT
public:
    using StatFields = UserFwFeatures::CapabilityFields;  // name -> number, device order
    using ModemVersion = UserFwFeatures::ModemVersion;

    explicit DeviceManagerWorker(QObject* parent = nullptr, TrackerSession::Seams seams = {});
    ~DeviceManagerWorker() override;

    // Request methods (any thread, in practice the GUI thread): queue the record, poke, return.
    void connect_device(const QString& port);
    void disconnect_device();
    void firmware_update(const std::optional<QString>& path_user_app = std::nullopt,
                         const std::optional<QString>& path_ble = std::nullopt);
    void modem_fw_update(const QString& path = {}, ModemFwKind kind = ModemFwKind::Full,
                         const std::optional<QString>& expected_version = std::nullopt);
    void network_info_update(const QString& path = {});
    // Any thread: the port watch no longer lists the connected tracker. Between operations the
    // worker looks at the port itself; when it is gone the session ends with `unplugged`.
    // (During an operation the failing reads and writes tell.)
    void check_tracker_present();

    // Any thread. The update running now, and any asked for before this call, stops at its next
    // safe point: before an upload starts, at a chunk boundary of it, or in a wait before the
    // image is marked, and ends with update_stopped. An image that is already marked (or a file
    // whose apply command was sent) finishes its step as usual. Operations asked for after this
    // call run as usual.
    void request_update_stop();

    // Before start(): the USB serial number of the one tracker this worker serves. UART switches
    // then always use it and never fall back to another port's tracker.
    void set_usb_serial_number(const QString& serial) { _session.uart().pin_serial_number(serial); }

    // Before start(): the contents of a local file the updates would read from `path`, already
    // read (and checked) by the caller; the worker uses these bytes instead of reading again.
    void set_file_contents(const QString& path, const QByteArray& data) { _session.set_file_contents(path, data); }

    // Getters (GUI thread): flags only.
    bool get_device_connected() const { return _session.connected(); }
    bool get_configuration_enabled() const;
    std::optional<ModemVersion> get_supported_modem_fw_version() const;
    UserFwFeatures user_fw_features() const { return _session.features(); }

    // For the configuration tab, awaited on the GUI thread (co_await with QCoro). Each runs on
    // the worker's thread between operations. Failures arrive as exceptions from the future
    // (DeviceManagerError "Device not connected", the stat group error text).
    // send_command always uses SMP shell exec; a silent device or a non-zero return code gives "".
    QFuture<QString> send_command(const QString& cmd, tw::Seconds timeout = std::chrono::seconds(1));
    QFuture<StatFields> get_stat_group_data(const QString& group);
    // Runs `job` on the worker's thread between operations with the connection, null when
    // there is none (the configuration device's own exchanges).
    void post_link_job(std::function<void(DeviceLink*)> job);

    // The build setting HIDE_BLE_FW_UPDATE, held per worker so tests can run both ways.
    void set_hide_ble_fw_update(bool hide) { _session.uart().set_hide_ble_fw_update(hide); }
    // After a reset: wait the whole fixed time (true) or listen for the boot banner that starts
    // with `banner` (settings of the window, options of the CLI). Fixed, the search for the port
    // after a UART switch keeps its pause too.
    void set_fixed_reset_waits(bool fixed) {
        _session.reconnect().set_fixed_waits(fixed);
        _session.uart().set_fixed_waits(fixed);
    }
    void set_boot_banner(const QString& banner) { _session.reconnect().set_boot_banner(banner); }

signals:
    void progress_msg(const QString& text);
    void connected();
    // `cause`: the system's reason or the failing step's text, for the box's details.
    void connect_failed(const QString& cause = QString());
    void disconnected();
    void update_complete(const QString& text);
    void update_progress(int minimum, int maximum, int value);
    // `cause`: the logged reason `text` leaves out; empty when there is none.
    void update_failed(const QString& text, const QString& cause = QString());
    void update_stopped(const QString& text);  // after request_update_stop, instead of failed/complete
    // The tracker's port went away and the session is over (get_device_connected() is false).
    // Ends a running update instead of complete/failed/stopped, or comes between operations.
    // `text` for the user ("The tracker TW000077 was unplugged; ..."), `cause` the logged reason.
    void unplugged(const QString& text, const QString& cause);
    void current_fw_info(UpdateableFw fw, const FwInfo& info);
    void current_network_info_version(const NetworkInfoVersion& version);
    void current_modem_fw_version(const ModemFwVersion& version);
    void network_info_message(const QString& text);
    // A wait through the clock has begun: what is awaited, the longest it can last, its try of a
    // retry loop and its step's bound. wait_ended follows, also when it ends early.
    void wait_started(const DeviceWait& wait);
    void wait_ended();
    // Step `n` of `total` (both from 1) of the running operation has begun.
    void operation_step(int n, int total, const QString& what = QString());
    void refresh_ui();
    // A diagnostic line for standard output ("Image confirm validated", the serial shell's
    // collected text); the application decides whether to print it.
    void diagnostic_line(const QString& line);

protected:
    NextStep run_step() override;

private:
    class SignalReports;
    using Job = std::function<void()>;
    // Both queues draw tickets from one counter, so operations and calls run in the order
    // they were made.
    struct QueuedOp {
        quint64 ticket;
        DeviceOperation op;
    };
    struct QueuedJob {
        quint64 ticket;
        Job job;
    };

    void _queue(DeviceOperation op);
    // Runs `job` on the worker's thread between operations.
    void _post_job(Job job);
    // Runs the calls made before the next operation (all of them when none is queued).
    void _run_jobs_before_next_op();
    void _dispatch(const DeviceOperation& op);

    std::atomic<quint64> _next_ticket{0};
    // Operations with a ticket below this one are to stop (request_update_stop).
    std::atomic<quint64> _stop_before_ticket{0};
    SafeQueue<QueuedOp> _op_queue;
    SafeQueue<QueuedJob> _job_queue;
    // Taken from the queues but not run yet (worker thread only).
    std::optional<QueuedOp> _next_op;
    std::optional<QueuedJob> _next_job;

    std::unique_ptr<SignalReports> _reports;
    TrackerSession _session;
};
