#pragma once
// The background thread that owns the one connection to a tracker. The window queues
// operations (connect, disconnect, updates); the worker runs them one at a time, each to its
// end, and reports through signals. The configuration tab's shell commands and statistics
// reads are awaited on the GUI thread but run here too, between operations, so no two
// exchanges ever overlap on the port and none uses a connection being closed or replaced.
//
// Files: device_mgr_worker.cpp (records, queues, dispatch, connect/disconnect, version reads,
// getters), device_mgr_worker_caps.cpp (capabilities, statistics, shell commands, device logs),
// device_mgr_worker_uart.cpp (UART selection); the update operations live in files of their own.

#include "device/defaults.h"
#include "device/device_types.h"
#include "device/ftdi_uart_helper.h"
#include "device/orvinthmgr.h"
#include "device/safe_queue.h"
#include "device/user_fw_features.h"
#include "device/workers/base_worker.h"
#include "device/workers/upload_progress.h"

#include <QFuture>
#include <QHash>
#include <QMutex>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace smp {
struct ImageSlotState;
struct ImageVersion;
}  // namespace smp

// ---- Operation records ----------------------------------------------------------------------

struct ConnectOp {
    QString port;
};
struct DisconnectOp {};
struct FwUpdateOp {
    std::optional<QString> fw_path_user_app;
    std::optional<QString> fw_path_ble;
};
struct ModemFwUpdateOp {
    QString path;
    QString type = QStringLiteral("full");  // "delta" chooses the delta update
    std::optional<QString> expected_version;
};
struct NetworkInfoUpdateOp {
    QString path;
};

using DeviceOperation = std::variant<ConnectOp, DisconnectOp, FwUpdateOp, ModemFwUpdateOp, NetworkInfoUpdateOp>;

// The record as the debug log shows it, e.g. ConnectOp(port='/dev/ttyUSB0').
QString describe_operation(const DeviceOperation& op);

// Failures raised by the worker's own steps ("Device not connected", a wrong echo ...).
class DeviceManagerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An update that stopped at a safe point because a stop was requested (request_update_stop).
class UpdateStopped : public DeviceManagerError {
public:
    using DeviceManagerError::DeviceManagerError;
};

class DeviceManagerWorker : public WorkerBase {
    Q_OBJECT
public:
    using StatFields = UserFwFeatures::CapabilityFields;  // name -> number, device order
    using ModemVersion = UserFwFeatures::ModemVersion;

    static constexpr double DEFAULT_RECONNECT_DELAY_S = 5.0;
    static constexpr double RECONNECT_SETTLE_S = 1.0;
    static constexpr double SHELL_COMMAND_TIMEOUT_S = 3.0;
    static constexpr double VERSION_RETRY_WAIT_S = 3.0;
    static constexpr int VERSION_READ_ATTEMPTS = 20;
    static constexpr double DEVICE_LOG_SWITCH_WAIT_S = 3.0;
    static constexpr int CAPABILITY_READ_ATTEMPTS = 3;
    static constexpr double CAPABILITY_RETRY_DELAY_S = 2.0;
    static constexpr const char* CONNECTION_TEST_TEXT = "Connection test ok";
    // What the user is told when a firmware update fails; the cause goes to the log.
    static inline const QString GENERIC_UPDATE_FAILURE = QStringLiteral("Something went wrong. Please try again\n");
    static inline const QString CAPABILITIES_STAT_GROUP = QStringLiteral("qvl_capabilities");
    static inline const QString DEVICE_LOGS_ON = QStringLiteral("log backend log_backend_uart enable inf");
    static inline const QString DEVICE_LOGS_OFF = QStringLiteral("log backend log_backend_uart disable");
    static inline const QString UPDATE_STOPPED_TEXT =
        QStringLiteral("Update stopped before anything was applied; the device runs what it ran before");

    explicit DeviceManagerWorker(QObject* parent = nullptr);
    ~DeviceManagerWorker() override;

    // Request methods (any thread, in practice the GUI thread): queue the record, poke, return.
    void connect_device(const QString& port);
    void disconnect_device();
    void firmware_update(const std::optional<QString>& path_user_app = std::nullopt,
                         const std::optional<QString>& path_ble = std::nullopt);
    void modem_fw_update(const QString& path = {}, const QString& type = QStringLiteral("full"),
                         const std::optional<QString>& expected_version = std::nullopt);
    void network_info_update(const QString& path = {});

    // Any thread. From now on every update of this worker stops at its next safe point: before
    // an upload starts or at a chunk boundary of it, and ends with update_stopped. An image that
    // is already marked (or a file whose apply command was sent) finishes its step as usual.
    void request_update_stop() { _update_stop_requested = true; }

    // Before start(): the USB serial number of the one tracker this worker serves. UART switches
    // then always use it and never fall back to another port's tracker.
    void set_usb_serial_number(const QString& serial) { _pinned_serial_number = serial; }

    // Before start(): the contents of a local file the updates would read from `path`, already
    // read (and checked) by the caller; the worker uses these bytes instead of reading again.
    void set_file_contents(const QString& path, const QByteArray& data) { _file_contents.insert(path, data); }

    // Getters (GUI thread): flags only.
    bool get_device_connected() const { return device_connected.load(); }
    bool get_configuration_enabled() const;
    std::optional<ModemVersion> get_supported_modem_fw_version() const;
    UserFwFeatures user_fw_features() const;

    // For the configuration tab, awaited on the GUI thread (co_await with QCoro). Each runs on
    // the worker's thread between operations. Failures arrive as exceptions from the future
    // (DeviceManagerError "Device not connected", the stat group error text).
    // send_command always uses SMP shell exec; a silent device or a non-zero return code gives "".
    QFuture<QString> send_command(const QString& cmd, double timeout = 1.0);
    QFuture<StatFields> get_stat_group_data(const QString& group);

    // The JSON texts of the version signals, members in this order.
    static QString image_json(const QString& version, const QByteArray& hash);
    static QString network_info_json(const QString& version, const QString& hash);
    static QString modem_json(const QString& version);

    // The build setting HIDE_BLE_FW_UPDATE, held per worker so tests can run both ways.
    void set_hide_ble_fw_update(bool hide) { _hide_ble_fw_update = hide; }

signals:
    void progress_msg(const QString& text);
    void connected();
    void connect_failed();
    void disconnected();
    void update_complete(const QString& text);
    void update_progress(int minimum, int maximum, int value);
    void update_failed(const QString& text);
    void update_stopped(const QString& text);  // after request_update_stop, instead of failed/complete
    void current_fw_info(int fw_type, const QString& image_json);
    void current_network_info_version(const QString& network_info_json);
    void current_modem_fw_version(const QString& modem_json);
    void network_info_message(const QString& text);
    void refresh_ui();

protected:
    NextStep run_step() override;

private:
    friend class DeviceManagerWorkerProbe;  // tests: runs private steps on the worker's thread

    using Job = std::function<void()>;
    using Handler = std::function<void(const DeviceOperation&)>;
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

    // Connection and version reads.
    void _do_connect(const ConnectOp& op);
    void _do_disconnect(const DisconnectOp& op);
    void _do_fw_version_fetch();
    QString _do_modem_fw_version_fetch();
    void _do_network_info_version_fetch();
    QString _get_network_info_version();
    void _read_image_state_into(int fw_type, std::optional<QString>* version_out = nullptr);
    void _reconnect_after_reset(double delay = DEFAULT_RECONNECT_DELAY_S);
    void _drop_connection();
    OrvinthUpdateHelper& _device();  // throws "Device not connected"
    void _set_user_fw_features(const UserFwFeatures& features);

    // Capabilities, statistics, shell commands, device logs (device_mgr_worker_caps.cpp).
    UserFwFeatures _fetch_user_fw_features(const QString& fallback_version, int retries = CAPABILITY_READ_ATTEMPTS,
                                           double retry_delay = CAPABILITY_RETRY_DELAY_S);
    void _enable_device_logs(bool enable);
    QString _send_command(const QString& cmd, double timeout);
    StatFields _get_stat_group_data(const QString& group);

    // UART selection (device_mgr_worker_uart.cpp).
    void _select_uart(UartSelect uart_selection);
    bool _ble_fw_handling() const;  // false when BLE firmware is not handled at all
    void _close_uart_switch();      // releases what the UART switch holds between switches
    std::optional<QString> _fallback_serial_number();

    // Firmware update and the upload loops (device_mgr_worker_fw_update.cpp).
    void _add_update_handlers();
    void _do_fw_update(const FwUpdateOp& c);
    void _do_fw_update_step(const QString& fw_path, int fw_type, int step_num, int steps_total);
    // The step's stages; `progress` shows and logs one line of the step.
    using StepProgress = std::function<void(const QString&)>;
    void _upload_and_mark(const QByteArray& data, const QByteArray& expected_hash, const StepProgress& progress);
    QString _reset_and_verify(int fw_type, const smp::ImageVersion& expected_version, const QByteArray& expected_hash,
                              const StepProgress& progress);  // the version now running
    void _refresh_after_update(int fw_type, const QString& running_version);
    void _do_upload(const QByteArray& bin_data, int retries, int image = 0);
    void _do_upload_file(const QByteArray& bin_data, int retries, const QString& upload_path, double timeout_s = 60);
    // The retry loop of both uploads: `attempt` sends the whole data, telling `report` of each
    // acknowledged offset; up to `retries` attempts in all. `failed` (may be empty) hears of each
    // failed attempt: the failure, the last offset the progress filter kept, the attempts left.
    using UploadAttempt = std::function<void(const std::function<void(qint64)>& report)>;
    using UploadFailed = std::function<void(const std::exception& e, qint64 reached, int retries_left)>;
    void _upload_with_retries(qint64 total, int retries, UploadProgressFilter::Baseline baseline,
                              const UploadAttempt& attempt, const UploadFailed& failed);

    // Device file updates: modem firmware, network info (device_mgr_worker_file_update.cpp).
    struct FileUpdate {
        QString label;
        QString local_path;
        QString device_path;
        QString update_cmd;  // "{path}" stands for device_path
        int retries = 3;
        int retry_delay = 20;
        int upload_timeout = 120;
        QString expected_string = QStringLiteral("Programmed successfully");
        std::function<std::optional<QString>()> version_fetch_callback;  // may be empty
        bool reset_after_success = true;
        std::optional<QString> expected_version;
    };
    void _do_modem_fw_update(const ModemFwUpdateOp& op);
    void _do_network_info_update(const NetworkInfoUpdateOp& op);
    void _do_file_update(const FileUpdate& update);
    bool _apply_file_update(const FileUpdate& update, bool over_smp);  // the update command, with its own timeout
    void _remove_stale_device_file(const QString& device_path);
    void _stop_point();                                // throws UpdateStopped once a stop is requested
    QByteArray _read_local_file(const QString& path);  // set_file_contents first, else the disk

    std::atomic<quint64> _next_ticket{0};
    SafeQueue<QueuedOp> _op_queue;
    SafeQueue<QueuedJob> _job_queue;
    // Taken from the queues but not run yet (worker thread only).
    std::optional<QueuedOp> _next_op;
    std::optional<QueuedJob> _next_job;
    QHash<int, Handler> _op_handlers;  // record kind (variant index) -> handler

    std::optional<QString> _active_port;
    std::unique_ptr<OrvinthUpdateHelper> _orvinth_device;
    std::optional<UartSelect> _current_uart_selection;
    FTDIUartHelper ftdi_helper;  // made with the worker, used on its thread only
    std::atomic_bool _hide_ble_fw_update{HIDE_BLE_FW_UPDATE};
    std::atomic_bool _update_stop_requested{false};
    QString _pinned_serial_number;
    QHash<QString, QByteArray> _file_contents;

    mutable QMutex _features_mutex;
    UserFwFeatures _user_fw_features;
    std::atomic_bool device_connected{false};
};
