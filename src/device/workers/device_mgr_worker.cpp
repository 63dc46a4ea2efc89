#include "device/workers/device_mgr_worker.h"

#include "device/device_types.h"

#include "smp/commands.h"
#include "support/clock.h"
#include "support/json_text.h"
#include "support/logging.h"

#include <QRegularExpression>

namespace {
const tw::Logger logger("DeviceManagerWorker");

template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

// Lines as the device sent them, split at CR, LF or CR LF; a line break at the very end does
// not start another (empty) line.
QStringList split_lines(const QString& text) {
    static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = text.split(breaks);
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

const smp::ImageSlotState* first_confirmed_or_pending(const QList<smp::ImageSlotState>& images) {
    for (const smp::ImageSlotState& entry : images)
        if (entry.confirmed || entry.pending) return &entry;
    return nullptr;
}
}  // namespace

QString describe_operation(const DeviceOperation& op) {
    return std::visit(
        overloaded{
            [](const ConnectOp& c) { return QStringLiteral("ConnectOp(port=%1)").arg(tw::logging::repr(c.port)); },
            [](const DisconnectOp&) { return QStringLiteral("DisconnectOp()"); },
            [](const FwUpdateOp& c) {
                return QStringLiteral("FwUpdateOp(fw_path_user_app=%1, fw_path_ble=%2)")
                    .arg(tw::logging::repr_or_none(c.fw_path_user_app), tw::logging::repr_or_none(c.fw_path_ble));
            },
            [](const ModemFwUpdateOp& c) {
                return QStringLiteral("ModemFwUpdateOp(path=%1, type=%2, expected_version=%3)")
                    .arg(tw::logging::repr(c.path), tw::logging::repr(c.type),
                         tw::logging::repr_or_none(c.expected_version));
            },
            [](const NetworkInfoUpdateOp& c) {
                return QStringLiteral("NetworkInfoUpdateOp(path=%1)").arg(tw::logging::repr(c.path));
            },
        },
        op);
}

DeviceManagerWorker::DeviceManagerWorker(QObject* parent) : WorkerBase(parent) {
    tw::logging::set_channel_threshold(QString::fromLatin1(smp::TRANSPORT_LOG_CHANNEL), tw::LogLevel::Warning);
    tw::logging::set_channel_threshold(QString::fromLatin1(smp::PACKET_LOG_CHANNEL), tw::LogLevel::Warning);

    _op_handlers.insert(int(DeviceOperation(ConnectOp{}).index()),
                        [this](const DeviceOperation& op) { _do_connect(std::get<ConnectOp>(op)); });
    _op_handlers.insert(int(DeviceOperation(DisconnectOp{}).index()),
                        [this](const DeviceOperation& op) { _do_disconnect(std::get<DisconnectOp>(op)); });
    _add_update_handlers();
}

DeviceManagerWorker::~DeviceManagerWorker() {
    stop_thread();
    // Nothing runs on the worker thread any more: close the port, then answer every call
    // still waiting with "Device not connected" so no awaiting caller hangs.
    _drop_connection();
    _next_op.reset();
    _op_queue.clear();
    _run_jobs_before_next_op();
}

// ---- Requests and dispatch --------------------------------------------------------------------

void DeviceManagerWorker::_queue(DeviceOperation op) {
    _op_queue.push(QueuedOp{_next_ticket++, std::move(op)});
    poke();
}

void DeviceManagerWorker::connect_device(const QString& port) { _queue(ConnectOp{port}); }

void DeviceManagerWorker::disconnect_device() { _queue(DisconnectOp{}); }

void DeviceManagerWorker::firmware_update(const std::optional<QString>& path_user_app,
                                          const std::optional<QString>& path_ble) {
    _queue(FwUpdateOp{path_user_app, path_ble});
}

void DeviceManagerWorker::modem_fw_update(const QString& path, const QString& type,
                                          const std::optional<QString>& expected_version) {
    _queue(ModemFwUpdateOp{path, type, expected_version});
}

void DeviceManagerWorker::network_info_update(const QString& path) { _queue(NetworkInfoUpdateOp{path}); }

void DeviceManagerWorker::_post_job(Job job) {
    _job_queue.push(QueuedJob{_next_ticket++, std::move(job)});
    poke();
}

void DeviceManagerWorker::_run_jobs_before_next_op() {
    while (true) {
        if (!_next_job) _next_job = _job_queue.try_pop();
        if (!_next_job) return;
        if (_next_op && _next_op->ticket < _next_job->ticket) return;
        const Job job = std::move(_next_job->job);
        _next_job.reset();
        job();
    }
}

WorkerBase::NextStep DeviceManagerWorker::run_step() {
    // The configuration tab's calls are short; they run between operations, where nothing
    // else uses the connection, in the order they were made relative to the operations.
    if (!_next_op) _next_op = _op_queue.try_pop();
    _run_jobs_before_next_op();
    if (!_next_op) return NextStep::WhenPoked;

    const DeviceOperation op = std::move(_next_op->op);
    _next_op.reset();
    logger.debug(QStringLiteral("Processing operation: %1").arg(describe_operation(op)));
    const Handler handler = _op_handlers.value(int(op.index()));
    if (handler) {
        handler(op);
        // Calls made during the operation run at once, before the next operation is taken.
        _run_jobs_before_next_op();
    } else {
        // Never leave the window waiting for an end report that would not come.
        logger.error(QStringLiteral("No handler for operation %1").arg(describe_operation(op)));
        emit update_failed(GENERIC_UPDATE_FAILURE);
    }
    // Every request pokes; this only keeps a request that is left from waiting on its permit.
    return _op_queue.empty() && _job_queue.empty() ? NextStep::WhenPoked : NextStep::AfterInterval;
}

// ---- Getters ----------------------------------------------------------------------------------

UserFwFeatures DeviceManagerWorker::user_fw_features() const {
    QMutexLocker lock(&_features_mutex);
    return _user_fw_features;
}

void DeviceManagerWorker::_set_user_fw_features(const UserFwFeatures& features) {
    QMutexLocker lock(&_features_mutex);
    _user_fw_features = features;
}

bool DeviceManagerWorker::get_configuration_enabled() const { return user_fw_features().configuration; }

std::optional<DeviceManagerWorker::ModemVersion> DeviceManagerWorker::get_supported_modem_fw_version() const {
    return user_fw_features().supported_modem_fw_version;
}

// ---- JSON payloads ----------------------------------------------------------------------------

QString DeviceManagerWorker::image_json(const QString& version, const QByteArray& hash) {
    return tw::json::dumps_object(
        {{QStringLiteral("version"), version}, {QStringLiteral("hash"), QString::fromLatin1(hash.toHex())}});
}

QString DeviceManagerWorker::network_info_json(const QString& version, const QString& hash) {
    return tw::json::dumps_object({{QStringLiteral("version"), version}, {QStringLiteral("hash"), hash}});
}

QString DeviceManagerWorker::modem_json(const QString& version) {
    return tw::json::dumps_object({{QStringLiteral("version"), version}});
}

// ---- Connection -------------------------------------------------------------------------------

OrvinthUpdateHelper& DeviceManagerWorker::_device() {
    if (!_orvinth_device) throw DeviceManagerError("Device not connected");
    return *_orvinth_device;
}

void DeviceManagerWorker::_drop_connection() {
    if (!_orvinth_device) return;
    try {
        _orvinth_device->disconnect();
    } catch (const std::exception& e) {
        logger.debug(
            QStringLiteral("Ignoring failure while closing the connection: %1").arg(QString::fromUtf8(e.what())));
    }
    _orvinth_device.reset();
}

void DeviceManagerWorker::_do_connect(const ConnectOp& op) {
    try {
        emit progress_msg(QStringLiteral("Opening device"));
        _active_port = op.port;
        if (_ble_fw_handling()) {
            if (const auto serial = ftdi_helper.get_serial_number_from_port(op.port))
                logger.debug(QStringLiteral("Detected FTDI USB serial: %1").arg(*serial));
            else logger.debug(QStringLiteral("No FTDI USB serial found for port %1").arg(op.port));
            // The last selection was made on whatever tracker was connected before; this one's
            // pins may stand anywhere (left on the BLE controller, another tracker on the same
            // port), and reading or programming its BLE controller as the device firmware must
            // never happen: set them for certain.
            _current_uart_selection.reset();
            _select_uart(UART_9151);
        }

        emit progress_msg(QStringLiteral("Opening port"));
        // A connection from an earlier connect is closed before the new port is opened.
        _drop_connection();
        const QString port = (_active_port && !_active_port->isEmpty()) ? *_active_port : op.port;
        _orvinth_device = std::make_unique<OrvinthUpdateHelper>(port, ORVNITH_DEFAULT_BAUD);
        _orvinth_device->connect();

        emit progress_msg(QStringLiteral("Connecting to device"));
        const QString test_text = QString::fromLatin1(CONNECTION_TEST_TEXT);
        const smp::EchoResponse echo = _device()._request_retry(smp::EchoRequest{test_text}, 2);
        if (echo.r != test_text)
            throw DeviceManagerError(
                QStringLiteral("Unexpected echo reply: %1").arg(tw::logging::repr(echo.r)).toStdString());

        emit progress_msg(QStringLiteral("Fetching current firmware info"));
        _do_fw_version_fetch();

        // Set before the signal so a window that reads the flag on `connected` sees it.
        device_connected = true;
        emit connected();
    } catch (const std::exception& e) {
        logger.debug(QStringLiteral("Connection error: %1").arg(QString::fromUtf8(e.what())));
        _drop_connection();
        device_connected = false;
        emit connect_failed();
        return;
    }

    try {
        _enable_device_logs(false);
    } catch (const std::exception& e) {
        logger.exception(QStringLiteral("Failed to disable device logs"), e);
    }
}

void DeviceManagerWorker::_do_disconnect(const DisconnectOp&) {
    emit progress_msg(QStringLiteral("Disconnecting"));
    try {
        _enable_device_logs(true);
    } catch (const std::exception& e) {
        logger.exception(QStringLiteral("Failed to enable device logs"), e);
    }
    _drop_connection();
    _close_uart_switch();
    device_connected = false;
    emit disconnected();
}

void DeviceManagerWorker::_reconnect_after_reset(double delay) {
    tw::clock().sleep(delay);
    OrvinthUpdateHelper& device = _device();
    try {
        device.disconnect();
    } catch (const std::exception& e) {
        logger.debug(
            QStringLiteral("Ignoring failure while closing before reconnect: %1").arg(QString::fromUtf8(e.what())));
    }
    tw::clock().sleep(RECONNECT_SETTLE_S);
    device.connect();
}

// ---- Version reads ----------------------------------------------------------------------------

void DeviceManagerWorker::_read_image_state_into(int fw_type, std::optional<QString>* version_out) {
    const smp::ImageStateResponse state = _device()._request_retry(smp::ImageStateReadRequest{}, 2);
    if (const smp::ImageSlotState* entry = first_confirmed_or_pending(state.images)) {
        emit current_fw_info(fw_type, image_json(entry->version, entry->hash));
        if (version_out) *version_out = entry->version;
    }
}

void DeviceManagerWorker::_do_fw_version_fetch() {
    _device();
    logger.debug(QStringLiteral("Fetching device firmware version"));
    _select_uart(UART_9151);

    std::optional<QString> version;
    _read_image_state_into(USER_FW, &version);
    // Without a running image the features of the previous read stay.
    if (version) _set_user_fw_features(_fetch_user_fw_features(*version));

    _do_modem_fw_version_fetch();
    _do_network_info_version_fetch();

    if (_ble_fw_handling()) {
        logger.debug(QStringLiteral("Fetching BLE firmware version"));
        _select_uart(UART_BLE);
        _read_image_state_into(BLE_FW);
    }
    _select_uart(UART_9151);
}

QString DeviceManagerWorker::_do_modem_fw_version_fetch() {
    QString version = QStringLiteral("N/A");
    const UserFwFeatures features = user_fw_features();
    if (features.modem_version_command) {
        const int retries = VERSION_READ_ATTEMPTS;
        bool found = false;
        for (int attempt = 1; attempt <= retries && !found; ++attempt) {
            try {
                const QString answer =
                    _device().command(QStringLiteral("modem version"), SHELL_COMMAND_TIMEOUT_S, features.smp_shell);
                for (const QString& line : split_lines(answer)) {
                    const QString trimmed = line.trimmed();
                    if (trimmed.startsWith(QLatin1String("nrf9151"))) {
                        version = trimmed;
                        found = true;
                        break;
                    }
                }
            } catch (const std::exception& e) {
                logger.exception(QStringLiteral("Failed to fetch modem firmware version"), e);
            }
            if (!found) {
                logger.debug(QStringLiteral("Modem version not ready yet (attempt %1/%2); retrying in 3s")
                                 .arg(attempt)
                                 .arg(retries));
                tw::clock().sleep(VERSION_RETRY_WAIT_S);
            }
        }
        if (!found)
            logger.warning(QStringLiteral("Modem firmware version still unavailable after %1 attempts; giving up "
                                          "and reporting N/A")
                               .arg(retries));
    } else {
        logger.warning(
            QStringLiteral("User firmware version is less than v1.0.0; skipping modem firmware version fetch"));
    }
    emit current_modem_fw_version(modem_json(version));
    return version;
}

QString DeviceManagerWorker::_get_network_info_version() {
    const bool over_smp = user_fw_features().smp_shell;
    QString response;
    for (int attempt = 1; attempt <= VERSION_READ_ATTEMPTS; ++attempt) {
        response = _device().command(QStringLiteral("network version"), SHELL_COMMAND_TIMEOUT_S, over_smp);
        if (!response.isEmpty() && response != QLatin1String("\r\n")) break;
        tw::clock().sleep(VERSION_RETRY_WAIT_S);
    }
    logger.info(QStringLiteral("network version command response: %1").arg(response));
    const QStringList lines = split_lines(response);
    if (lines.size() < 2)
        throw DeviceManagerError(
            QStringLiteral("unexpected network version response: %1").arg(tw::logging::repr(response)).toStdString());
    return lines.at(1);
}

void DeviceManagerWorker::_do_network_info_version_fetch() {
    _device();
    QString version = QStringLiteral("N/A");
    QString hash = QStringLiteral("N/A");
    if (user_fw_features().program_network_info) {
        try {
            const QString value = _get_network_info_version();
            if (value.contains(QLatin1String("no metadata available"))) {
                version = hash = QStringLiteral("Unprogrammed");
                emit network_info_message(
                    QStringLiteral("No Network Info found on device.\nPlease program Network Info"));
            } else {
                const QStringList fields = value.split(QLatin1Char(','));
                version = fields.last();
                hash = fields.first();
            }
        } catch (const std::exception& e) {
            logger.warning(QStringLiteral("Failed to get network info version: %1").arg(QString::fromUtf8(e.what())));
            version = hash = QStringLiteral("N/A");
        }
    } else {
        logger.info(QStringLiteral("Skipping network info: not supported by device firmware"));
    }
    emit current_network_info_version(network_info_json(version, hash));
}
