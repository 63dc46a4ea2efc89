// Capabilities, statistics reads, the configuration tab's shell commands and the device log switch.

#include "device/workers/device_mgr_worker.h"

#include "smp/commands.h"
#include "support/clock.h"
#include "support/logging.h"

#include <QPromise>

namespace {
const tw::Logger logger("DeviceManagerWorker");

// Log text in the form of a Python dict, in the order of the fields; no fields give {}.
QString python_style(const DeviceManagerWorker::StatFields& fields) {
    QStringList items;
    for (const auto& [name, value] : fields) items << QStringLiteral("%1: %2").arg(tw::logging::repr(name)).arg(value);
    return QLatin1Char('{') + items.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// An absent number reads None, which keeps it apart from a real 0.
QString optional_number(const std::optional<qint64>& value) {
    return value ? QString::number(*value) : QStringLiteral("None");
}

// Runs `work` as a job on the worker's thread and hands its result (or failure) to the future.
template <class T, class Work>
QFuture<T> as_future(const std::function<void(std::function<void()>)>& post, Work work) {
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    // The job owns both the promise and the work, so neither depends on the caller's stack once
    // this function has returned.
    post([promise, work = std::move(work)] {
        try {
            promise->addResult(work());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}
}  // namespace

// ---- For the configuration tab (GUI thread) ---------------------------------------------------

QFuture<QString> DeviceManagerWorker::send_command(const QString& cmd, double timeout) {
    // _send_command runs inside the job, so a failure to get the device reaches the caller through
    // the future and is not thrown from this call.
    return as_future<QString>([this](Job job) { _post_job(std::move(job)); },
                              [this, cmd, timeout] { return _send_command(cmd, timeout); });
}

QFuture<DeviceManagerWorker::StatFields> DeviceManagerWorker::get_stat_group_data(const QString& group) {
    return as_future<StatFields>([this](Job job) { _post_job(std::move(job)); },
                                 [this, group] { return _get_stat_group_data(group); });
}

// ---- On the worker thread ---------------------------------------------------------------------

QString DeviceManagerWorker::_send_command(const QString& cmd, double timeout) {
    // Always SMP shell exec: configuration commands need the whole output, not a fixed wait.
    return _device().command(cmd, timeout, true);
}

// Sends one request on the worker thread and returns the group's fields. An error response becomes
// a DeviceManagerError, which the awaiting caller gets from its future and the capability fetch
// counts as a failed attempt.
DeviceManagerWorker::StatFields DeviceManagerWorker::_get_stat_group_data(const QString& group) {
    OrvinthUpdateHelper& device = _device();
    smp::StatGroupDataRequest request;
    request.name = group;
    // Once, with the client's default timeout: the caller decides about retries.
    const auto response = device.client().request(request);
    if (response.is_error()) {
        const smp::ErrorInfo err = response.error();
        // The code is reported in one of two places. With v2 set, group 1 and rc 8 give "rc=None
        // err={group: 1, rc: 8}"; without it, rc 8 gives "rc=8 err=None".
        const QString err_text =
            err.v2 ? QStringLiteral("{group: %1, rc: %2}")
                         .arg(optional_number(err.group ? std::optional<qint64>(*err.group) : std::nullopt))
                         .arg(err.rc)
                   : QStringLiteral("None");
        const QString rc_text = err.v2 ? QStringLiteral("None") : QString::number(err.rc);
        const QString rsn_text = err.rsn.isEmpty() ? QStringLiteral("None") : tw::logging::repr(err.rsn);
        // The four texts go into one arg() call, which fills all places in a single pass, so a
        // percent sign in the group name or reason is not taken for a placeholder.
        throw DeviceManagerError(QStringLiteral("SMP error response for stat group %1: type=ErrorResponse rc=%2 "
                                                "err=%3 rsn=%4")
                                     .arg(tw::logging::repr(group), rc_text, err_text, rsn_text)
                                     .toStdString());
    }
    return response.value().fields;
}

// Asks the device for its capabilities and, when every attempt fails, derives the features from
// the version text instead. Callers therefore get a usable answer from firmware that lacks the
// group. With retries at 0 or below nothing is sent and the version decides at once.
UserFwFeatures DeviceManagerWorker::_fetch_user_fw_features(const QString& fallback_version, int retries,
                                                            double retry_delay) {
    const QString& group = CAPABILITIES_STAT_GROUP;
    QString last_error;
    for (int attempt = 1; attempt <= retries; ++attempt) {
        try {
            const StatFields fields = _get_stat_group_data(group);
            logger.debug(QStringLiteral("%1: %2").arg(group, python_style(fields)));
            // Inside the try on purpose: fields that cannot be turned into features count as a
            // failed attempt too.
            return UserFwFeatures::from_capabilities(fields);
        } catch (const std::exception& e) {
            // Kept outside the loop's scope because the closing log line quotes the last failure.
            last_error = QString::fromUtf8(e.what());
            logger.debug(QStringLiteral("Failed to fetch %1 (attempt %2/%3): %4")
                             .arg(group)
                             .arg(attempt)
                             .arg(retries)
                             .arg(last_error));
            // Sleeps only between attempts: 3 retries mean two pauses, and the fallback follows
            // the last failure without delay.
            if (attempt < retries) tw::clock().sleep(retry_delay);
        }
    }
    logger.info(QStringLiteral("Failed to fetch %1 after %2 attempts (last error: %3); this may mean the connected "
                               "device firmware doesn't support it. Falling back to hardcoded version-based feature "
                               "detection (version=%4)")
                    .arg(group)
                    .arg(retries)
                    .arg(tw::logging::repr(last_error), tw::logging::repr(fallback_version)));
    return UserFwFeatures::from_version(fallback_version);
}

// Relies on the features of the current connection being known already, since they decide whether
// anything is sent.
void DeviceManagerWorker::_enable_device_logs(bool enable) {
    // Older firmware has no SMP shell: it gets neither command nor wait.
    if (!user_fw_features().smp_shell) return;
    OrvinthUpdateHelper& device = _device();
    device.command(enable ? DEVICE_LOGS_ON : DEVICE_LOGS_OFF, SHELL_COMMAND_TIMEOUT_S, true);
    // The pause follows whatever the command returned; its answer is not looked at.
    tw::clock().sleep(DEVICE_LOG_SWITCH_WAIT_S);
}
