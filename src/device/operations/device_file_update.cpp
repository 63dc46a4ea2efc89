#include "device/operations/device_file_update.h"

#include "device/files/modem_fw_package.h"  // versions_equal
#include "device/operations/tracker_shell.h"
#include "device/operations/uploads.h"
#include "smp/commands.h"
#include "support/logging.h"

#include <QScopeGuard>

namespace {
const tw::Logger logger("DeviceManagerWorker");

constexpr std::chrono::seconds STALE_FILE_REMOVE_TIMEOUT{5};
constexpr std::chrono::seconds UPDATE_COMMAND_RESPONSE_TIMEOUT{180};
constexpr std::chrono::seconds DEFAULT_RESPONSE_TIMEOUT{2};
constexpr std::chrono::seconds RESET_RECONNECT_DELAY{20};
constexpr int RESET_ATTEMPTS = 2;
// Steps of a file update: the upload, the device applying it, the reset and version read.
constexpr int FILE_UPDATE_STEPS = 3;

// The completion text. With an expected version the version the device now reports is compared,
// and a mismatch is noted in the text: the update itself has gone through.
QString completion_after_version_check(const QString& label, const std::optional<QString>& expected_version,
                                       const std::optional<QString>& actual_version) {
    QString completion = QStringLiteral("%1 update complete").arg(label);
    // An empty expected version names no version to compare with.
    const bool has_expected = expected_version && !expected_version->isEmpty();
    if (has_expected && actual_version) {
        logger.debug(QStringLiteral("%1: post-update version check, expected=%2 actual=%3")
                         .arg(label, tw::logging::repr(*expected_version), tw::logging::repr(*actual_version)));
        if (!modem_fw_package::versions_equal(expected_version, actual_version)) {
            logger.warning(QStringLiteral("%1: reported version %2 does not match expected version %3")
                               .arg(label, tw::logging::repr(*actual_version), tw::logging::repr(*expected_version)));
            completion += QStringLiteral(" (expected v%1, device reports %2 \u2014 please verify)")
                              .arg(*expected_version, *actual_version);
        }
    }
    return completion;
}
}  // namespace

void DeviceFileUpdate::run(const FileUpdate& u) {
    DeviceReports& reports = _session.reports();
    const auto progress = [&](const QString& msg) {
        const QString line = QStringLiteral("%1 - %2").arg(u.label, msg);
        reports.progress(line);
        logger.info(line);
    };

    _session.stop_point();
    reports.step(1, FILE_UPDATE_STEPS, QStringLiteral("upload the file"));
    progress(QStringLiteral("Preparing update"));
    const QByteArray data = _session.read_local_file(u.local_path);
    _remove_stale_device_file(u.device_path);

    progress(QStringLiteral("Uploading file..."));
    Uploads(_session).file(data, u.retries, u.device_path, u.upload_timeout);
    // The last safe point: once the apply command is sent the update runs to its end.
    _session.stop_point();
    _apply_sent = true;

    reports.transfer(0, 0, 0);
    reports.step(2, FILE_UPDATE_STEPS, QStringLiteral("apply it on the tracker"));
    progress(QStringLiteral("Updating device... this may take a minute"));
    if (!_apply(u)) {
        reports.update_failed(
            QStringLiteral("%1 update failed\nPlease try again").arg(u.label),
            QStringLiteral("The device did not answer \"%1\" to \"%2\" after %3 attempts")
                .arg(_expected_string(u), QString(u.update_cmd).replace(QLatin1String("{path}"), u.device_path))
                .arg(u.retries));
        return;
    }

    reports.step(3, FILE_UPDATE_STEPS,
                 u.reset_after_success ? QStringLiteral("restart the tracker and check the version")
                                       : QStringLiteral("check the version"));
    if (u.reset_after_success) {
        progress(QStringLiteral("Resetting device... this may take a minute"));
        _session.link().request_retry(smp::ResetRequest{}, RESET_ATTEMPTS);
        _session.reconnect().after_reset(_session.link(), RESET_RECONNECT_DELAY);
    } else {
        logger.debug(QStringLiteral("%1: skipping device reset (not required for this update type)").arg(u.label));
    }

    const std::optional<QString> actual_version =
        u.version_fetch_callback ? u.version_fetch_callback() : std::optional<QString>();
    const QString completion = completion_after_version_check(u.label, u.expected_version, actual_version);
    progress(completion);
    reports.update_complete(completion);
}

void DeviceFileUpdate::_remove_stale_device_file(const QString& device_path) {
    const QString cmd = QStringLiteral("fs rm %1").arg(device_path);
    try {
        const QString response = TrackerShell(_session).command(cmd, STALE_FILE_REMOVE_TIMEOUT);
        logger.debug(QStringLiteral("%1 response: %2").arg(cmd, tw::logging::repr(response)));
    } catch (const std::exception& e) {
        logger.exception(
            QStringLiteral("Failed to remove stale file %1 before upload; continuing anyway").arg(device_path), e);
    }
}

QString DeviceFileUpdate::_expected_string(const FileUpdate& u) const {
    // The text of the shell the command goes through.
    return TrackerShell(_session).over_smp() ? u.expected_string
                                             : u.expected_string_without_smp_shell.value_or(u.expected_string);
}

// Sends the update command, up to `retries` times with a reset between; true once the device
// answered with the expected text.
bool DeviceFileUpdate::_apply(const FileUpdate& u) {
    _session.link().update_timeout(UPDATE_COMMAND_RESPONSE_TIMEOUT);
    // The long answer timeout is for the update command alone: left on the connection, every
    // later request (a configuration read, a version read) would wait minutes for an answer.
    auto restore_after_failure = qScopeGuard([this] {
        try {
            _session.link().update_timeout(DEFAULT_RESPONSE_TIMEOUT);
        } catch (const std::exception& e) {
            logger.warning(QStringLiteral("Could not restore the response timeout after the failed update: %1")
                               .arg(QString::fromUtf8(e.what())));
        }
    });

    const QString command_line = QString(u.update_cmd).replace(QLatin1String("{path}"), u.device_path);
    bool applied = false;
    for (int attempt = 1; attempt <= u.retries && !applied; ++attempt) {
        logger.info(QStringLiteral("Sending update command (attempt %1/%2)").arg(attempt).arg(u.retries));
        applied = TrackerShell(_session).command_expect(command_line, _expected_string(u), u.upload_timeout);
        if (!applied && attempt < u.retries) {
            logger.warning(
                QStringLiteral("Update attempt %1 failed, retrying in %2s").arg(attempt).arg(u.retry_delay.count()));
            _session.link().request_retry(smp::ResetRequest{}, RESET_ATTEMPTS);
            _session.reconnect().after_reset(_session.link(), u.retry_delay);
        }
    }
    restore_after_failure.dismiss();
    _session.link().update_timeout(DEFAULT_RESPONSE_TIMEOUT);
    return applied;
}
