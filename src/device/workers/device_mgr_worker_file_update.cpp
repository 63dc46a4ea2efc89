// Device file updates: the modem firmware (full or delta image) and the network info blob.
// Both put a file on the tracker's external flash and have the tracker's firmware apply it
// with a shell command, through one routine.

#include "device/workers/device_mgr_worker.h"
#include "device/workers/device_mgr_worker_files.h"

#include "device/files/modem_fw_package.h"  // versions_equal
#include "smp/commands.h"
#include "support/logging.h"

#include <QScopeGuard>

namespace {
const tw::Logger logger("DeviceManagerWorker");

constexpr double STALE_FILE_REMOVE_TIMEOUT_S = 5.0;
// Set on the connection while the apply command is outstanding, then replaced by
// DEFAULT_RESPONSE_TIMEOUT_S.
constexpr int UPDATE_COMMAND_RESPONSE_TIMEOUT_S = 180;
constexpr int DEFAULT_RESPONSE_TIMEOUT_S = 2;
// Used for the reset after a successful update; resets between failed attempts use the update's
// own retry_delay.
constexpr double RESET_RECONNECT_DELAY_S = 20.0;
constexpr int RESET_ATTEMPTS = 2;

// Both texts are matched against what the device prints, so their spelling must stay exactly as
// the firmware has it, including the single s in the older one.
const QString SUCCESS_TEXT = QStringLiteral("Programmed successfully");
// What firmware without SMP shell prints on success.
const QString SUCCESS_TEXT_OLD_FIRMWARE = QStringLiteral("Programmed succesfully");

// The completion text. With an expected version the version the device now reports is compared,
// and a mismatch is noted in the text: the update itself has gone through.
QString completion_after_version_check(const QString& label, const std::optional<QString>& expected_version,
                                       const std::optional<QString>& actual_version) {
    QString completion = QStringLiteral("%1 update complete").arg(label);
    // An empty expected version names no version to compare with.
    const bool has_expected = expected_version && !expected_version->isEmpty();
    // Without a version from the device there is nothing to compare, and the plain completion text
    // stands.
    if (has_expected && actual_version) {
        logger.debug(QStringLiteral("%1: post-update version check, expected=%2 actual=%3")
                         .arg(label, tw::logging::repr(*expected_version), tw::logging::repr(*actual_version)));
        if (!modem_fw_package::versions_equal(expected_version, actual_version)) {
            logger.warning(QStringLiteral("%1: reported version %2 does not match expected version %3")
                               .arg(label, tw::logging::repr(*actual_version), tw::logging::repr(*expected_version)));
            // Expected 1.2.3 and reported 1.2.2 give "Modem firmware update complete (expected
            // v1.2.3, device reports 1.2.2 — please verify)". It still goes out as a completion,
            // not a failure.
            completion += QStringLiteral(" (expected v%1, device reports %2 \u2014 please verify)")
                              .arg(*expected_version, *actual_version);
        }
    }
    return completion;
}

}  // namespace

// Chooses the settings for a delta or full image and leaves the work to _do_file_update.
// Exceptions end here and become update_stopped or update_failed, so the window hears how the
// update ended.
void DeviceManagerWorker::_do_modem_fw_update(const ModemFwUpdateOp& op) {
    try {
        // The result is dropped: the call is there to throw when no device is connected, before
        // the features are read.
        _device();
        const UserFwFeatures features = user_fw_features();
        const QString expected = features.smp_shell ? SUCCESS_TEXT : SUCCESS_TEXT_OLD_FIRMWARE;
        logger.info(QStringLiteral("Starting modem firmware update: type=%1 path=%2 expected_version=%3")
                        .arg(tw::logging::repr(op.type), tw::logging::repr(op.path),
                             tw::logging::repr_or_none(op.expected_version)));
        // Handed over as a callback because the version is only worth reading after the image has
        // been applied.
        const auto version_fetch = [this]() -> std::optional<QString> { return _do_modem_fw_version_fetch(); };

        // Any type other than "delta" takes the full path.
        if (op.type == QLatin1String("delta")) {
            if (!features.modem_delta) {
                emit update_failed(
                    QStringLiteral("The modem delta update operation is not supported by this device "
                                   "firmware.\nPlease try a full modem update or update to the latest "
                                   "device firmware"));
                return;
            }
            logger.debug(QStringLiteral("Modem firmware update: using delta update path"));
            // The values are positional and must follow the order of FileUpdate's fields. A delta
            // image gets a limit of 300 against 1200 for a full one, and passes false for the
            // reset after success.
            _do_file_update({QStringLiteral("Modem firmware (delta)"), op.path, QStringLiteral("/ext/delta.bin"),
                             QStringLiteral("modem delta {path}"), 5, 20, 300, expected, version_fetch, false,
                             op.expected_version});
        } else {
            logger.debug(QStringLiteral("Modem firmware update: using full update path"));
            _do_file_update({QStringLiteral("Modem firmware"), op.path, QStringLiteral("/ext/mfw.cbor"),
                             QStringLiteral("modem update {path}"), 5, 20, 1200, expected, version_fetch, true,
                             op.expected_version});
        }
    } catch (const UpdateStopped& e) {
        // This handler must stay ahead of the general one, so that a requested stop ends in
        // update_stopped and is not shown as a failure.
        logger.warning(QStringLiteral("Modem firmware update stopped: %1").arg(QString::fromUtf8(e.what())));
        emit update_stopped(UPDATE_STOPPED_TEXT);
    } catch (const std::exception& e) {
        logger.exception(QStringLiteral("Modem firmware update failed"), e);
        // The window gets a general text; the exception's own text goes to the log line above.
        emit update_failed(QStringLiteral("Modem firmware update failed\nPlease try again"));
    }
}

// Follows the same pattern as the modem update, but has no expected version and refuses before any
// file is touched if the firmware lacks the feature.
void DeviceManagerWorker::_do_network_info_update(const NetworkInfoUpdateOp& op) {
    try {
        _device();
        if (!user_fw_features().program_network_info) {
            logger.warning(QStringLiteral("Programming network info is not supported"));
            emit update_failed(
                QStringLiteral("The current firmware version does not support programming network "
                               "info. Update the device firmware, then try again."));
            return;
        }
        _do_file_update({QStringLiteral("Network Info"), op.path, QStringLiteral("/ext/ni.bin"),
                         QStringLiteral("network info {path}"), 3, 20, 120, SUCCESS_TEXT,
                         [this]() -> std::optional<QString> {
                             // Called for its effect only. Returning nullopt leaves nothing to
                             // compare, so the completion text carries no version note.
                             _do_network_info_version_fetch();
                             return std::nullopt;
                         },
                         true, std::nullopt});
    } catch (const UpdateStopped& e) {
        logger.warning(QStringLiteral("Network info update stopped: %1").arg(QString::fromUtf8(e.what())));
        emit update_stopped(UPDATE_STOPPED_TEXT);
    } catch (const std::exception& e) {
        logger.exception(QStringLiteral("Network info update failed"), e);
        emit update_failed(QStringLiteral("Network info update failed\nPlease try again"));
    }
}

// Best effort: an exception is logged and dropped, because a failed removal, for instance of a
// file that was never there, should not prevent the upload.
void DeviceManagerWorker::_remove_stale_device_file(const QString& device_path) {
    const QString cmd = QStringLiteral("fs rm %1").arg(device_path);
    try {
        const QString response = _device().command(cmd, STALE_FILE_REMOVE_TIMEOUT_S, user_fw_features().smp_shell);
        logger.debug(QStringLiteral("%1 response: %2").arg(cmd, tw::logging::repr(response)));
    } catch (const std::exception& e) {
        logger.exception(
            QStringLiteral("Failed to remove stale file %1 before upload; continuing anyway").arg(device_path), e);
    }
}

// The shared routine: read, clear, upload, apply, reset if asked, read the version, report. It
// emits update_failed itself when the device does not confirm the command; exceptions pass to the
// caller, which turns them into the closing signal.
void DeviceManagerWorker::_do_file_update(const FileUpdate& u) {
    const auto progress = [&](const QString& msg) {
        const QString line = QStringLiteral("%1 - %2").arg(u.label, msg);
        emit progress_msg(line);
        logger.info(line);
    };
    // Read once before any reset, so all attempts send the command the same way.
    const bool over_smp = user_fw_features().smp_shell;

    _stop_point();
    progress(QStringLiteral("Preparing update"));
    // Read before the device is touched: if the local file cannot be read, the exception leaves
    // the old file on the device in place.
    const QByteArray data = _read_local_file(u.local_path);
    _remove_stale_device_file(u.device_path);

    progress(QStringLiteral("Uploading file..."));
    _do_upload_file(data, u.retries, u.device_path, u.upload_timeout);
    // The last safe point: once the apply command is sent the update runs to its end.
    _stop_point();

    // Minimum and maximum both 0 is Qt's busy state for a progress bar; the apply step has no
    // measurable progress.
    emit update_progress(0, 0, 0);
    progress(QStringLiteral("Updating device... this may take a minute"));
    if (!_apply_file_update(u, over_smp)) {
        emit update_failed(QStringLiteral("%1 update failed\nPlease try again").arg(u.label));
        return;
    }

    if (u.reset_after_success) {
        progress(QStringLiteral("Resetting device... this may take a minute"));
        // The reset comes before the version fetch, so the version is read from the restarted
        // device.
        _device()._request_retry(smp::ResetRequest{}, RESET_ATTEMPTS);
        _reconnect_after_reset(RESET_RECONNECT_DELAY_S);
    } else {
        logger.debug(QStringLiteral("%1: skipping device reset (not required for this update type)").arg(u.label));
    }

    // The callback may be empty, and calling an empty std::function throws.
    const std::optional<QString> actual_version =
        u.version_fetch_callback ? u.version_fetch_callback() : std::optional<QString>();
    const QString completion = completion_after_version_check(u.label, u.expected_version, actual_version);
    progress(completion);
    emit update_complete(completion);
}

// Sends the update command, up to `retries` times with a reset between; true once the device
// answered with the expected text.
bool DeviceManagerWorker::_apply_file_update(const FileUpdate& u, bool over_smp) {
    // Raised before the first attempt and lowered on every way out: by the guard when an exception
    // leaves, by the last lines otherwise.
    _device().update_timeout(UPDATE_COMMAND_RESPONSE_TIMEOUT_S);
    // The long answer timeout is for the update command alone: left on the connection, every
    // later request (a configuration read, a version read) would wait minutes for an answer.
    auto restore_after_failure = qScopeGuard([this] {
        // The guard may run while another exception is unwinding, and one escaping from its
        // destructor would terminate the program.
        try {
            _device().update_timeout(DEFAULT_RESPONSE_TIMEOUT_S);
        } catch (const std::exception& e) {
            logger.warning(QStringLiteral("Could not restore the response timeout after the failed update: %1")
                               .arg(QString::fromUtf8(e.what())));
        }
    });

    // replace() edits in place, so it works on a copy and the template in u stays intact. "modem
    // delta {path}" with "/ext/delta.bin" becomes "modem delta /ext/delta.bin".
    const QString command_line = QString(u.update_cmd).replace(QLatin1String("{path}"), u.device_path);
    bool applied = false;
    // With retries at 3, at most three commands are sent with two resets between them; the last
    // failure is not followed by a reset. With 0 nothing is sent and the result is false.
    for (int attempt = 1; attempt <= u.retries && !applied; ++attempt) {
        logger.info(QStringLiteral("Sending update command (attempt %1/%2)").arg(attempt).arg(u.retries));
        // Waits by the update's own upload_timeout, so the limit that bounds the upload also
        // bounds this answer.
        applied = _device().command_expect(command_line, u.expected_string, u.upload_timeout, over_smp);
        if (!applied && attempt < u.retries) {
            logger.warning(QStringLiteral("Update attempt %1 failed, retrying in %2s").arg(attempt).arg(u.retry_delay));
            _device()._request_retry(smp::ResetRequest{}, RESET_ATTEMPTS);
            _reconnect_after_reset(u.retry_delay);
        }
    }
    // On the normal way out the guard is switched off and the timeout restored directly, so an
    // error in restoring it reaches the caller and is not just logged.
    restore_after_failure.dismiss();
    _device().update_timeout(DEFAULT_RESPONSE_TIMEOUT_S);
    return applied;
}
