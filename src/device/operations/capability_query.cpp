/*
 * Reads a named group of numbers from the tracker over the session's link and turns the
 * capabilities group into the set of features the firmware offers. A single read either returns
 * the fields or throws with the device's error attached. The feature lookup wraps that read in a
 * retry loop and uses the attached error to tell a firm refusal from a failure worth repeating.
 * When no read succeeds it answers from the firmware version, while a lost port goes straight to
 * the caller. The result is only returned: storing it in the session is left to the caller.
 */
#include "device/operations/capability_query.h"

#include "smp/commands.h"
#include "support/logging.h"

namespace {
const tw::Logger logger("DeviceManagerWorker");

// The fields as the log has always shown them: {'name': 1, 'other': 0}.
QString fields_text(const CapabilityQuery::StatFields& fields) {
    // No fields give "{}".
    QStringList items;
    for (const auto& [name, value] : fields) items << QStringLiteral("%1: %2").arg(tw::logging::repr(name)).arg(value);
    return QLatin1Char('{') + items.join(QStringLiteral(", ")) + QLatin1Char('}');
}

QString optional_number(const std::optional<qint64>& value) {
    return value ? QString::number(*value) : QStringLiteral("None");
}

// The device's error response to a stat group read, in the text the log has always shown.
class StatGroupError : public DeviceManagerError {
public:
    StatGroupError(const QString& text, smp::ErrorInfo error)
        : DeviceManagerError(text.toStdString()), _error(std::move(error)) {}
    const smp::ErrorInfo& error() const { return _error; }

private:
    // Kept whole beside the text, so that fetch can test the code itself instead of searching the
    // message.
    smp::ErrorInfo _error;
};
}  // namespace

// The error thrown here has a type local to this file, so callers elsewhere can catch it only as
// DeviceManagerError or a base of it.
CapabilityQuery::StatFields CapabilityQuery::stat_group(const QString& group) {
    DeviceLink& device = _session.link();
    smp::StatGroupDataRequest request;
    request.name = group;
    // Once, with the link's default timeout: the caller decides about retries.
    const smp::Response<smp::StatGroupDataResponse> response(device.request_once(request.encode()));
    if (response.is_error()) {
        const smp::ErrorInfo err = response.error();
        // The code shows in one place only: a v2 error with group 2 and rc 5 reads "rc=None
        // err={group: 2, rc: 5}", any other error with rc 5 reads "rc=5 err=None".
        const QString err_text =
            err.v2 ? QStringLiteral("{group: %1, rc: %2}")
                         .arg(optional_number(err.group ? std::optional<qint64>(*err.group) : std::nullopt))
                         .arg(err.rc)
                   : QStringLiteral("None");
        const QString rc_text = err.v2 ? QStringLiteral("None") : QString::number(err.rc);
        const QString rsn_text = err.rsn.isEmpty() ? QStringLiteral("None") : tw::logging::repr(err.rsn);
        throw StatGroupError(QStringLiteral("SMP error response for stat group %1: type=ErrorResponse rc=%2 "
                                            "err=%3 rsn=%4")
                                 .arg(tw::logging::repr(group), rc_text, err_text, rsn_text),
                             err);
    }
    return response.value().fields;
}

UserFwFeatures CapabilityQuery::fetch(const QString& fallback_version, int retries,
                                      std::chrono::milliseconds retry_delay) {
    const QString& group = STAT_GROUP;
    QString last_error;
    // Declared outside the loop because the last log line needs it. With no retries allowed the
    // loop is skipped and the version decides without a read.
    int attempt = 1;
    for (; attempt <= retries; ++attempt) {
        try {
            const StatFields fields = stat_group(group);
            logger.debug(QStringLiteral("%1: %2").arg(group, fields_text(fields)));
            // Still inside the try: a failure to interpret the fields counts as a failed attempt
            // too.
            return UserFwFeatures::from_capabilities(fields);
        } catch (const PortGone&) {
            throw;  // not a firmware without the group: the tracker is unplugged
        } catch (const std::exception& e) {
            last_error = QString::fromUtf8(e.what());
            // "No such group" or "no statistics at all" is the device's answer, not a lost one:
            // asking again gets the same, so the version table decides at once.
            const auto* refused = dynamic_cast<const StatGroupError*>(&e);
            // The cast gives null for every other exception, such as a failed request, and those
            // go on to the retry below.
            if (refused && error_says(refused->error(), {smp_rc::NOT_FOUND, smp_rc::NOT_SUPPORTED})) {
                logger.debug(QStringLiteral("The device has no %1 group (attempt %2/%3): %4")
                                 .arg(group)
                                 .arg(attempt)
                                 .arg(retries)
                                 .arg(last_error));
                break;
            }
            logger.debug(QStringLiteral("Failed to fetch %1 (attempt %2/%3): %4")
                             .arg(group)
                             .arg(attempt)
                             .arg(retries)
                             .arg(last_error));
            // No pause follows the last attempt. With the defaults the waits come after attempts 1
            // and 2, so the step bound is three link timeouts plus 4000 ms. An exception from the
            // wait itself leaves fetch, as the handlers here do not cover one another.
            if (attempt < retries)
                _session.wait({.what = Awaited::CapabilitiesRetry,
                               .bound = retry_delay,
                               .attempt = attempt,
                               .attempts = retries,
                               // Each read has the link's default timeout, with the pauses between.
                               .step_bound = retries * std::chrono::milliseconds(DeviceLink::DEFAULT_TIMEOUT) +
                                             (retries - 1) * retry_delay});
        }
    }
    // A loop that ran out leaves attempt one past the limit, 4 for 3 retries, so the minimum logs
    // 3; a refusal on the first read logs 1. The two texts go in together, last, so a percent sign
    // in the error is not taken for a placeholder.
    logger.info(QStringLiteral("Failed to fetch %1 after %2 attempts (last error: %3); this may mean the connected "
                               "device firmware doesn't support it. Falling back to hardcoded version-based feature "
                               "detection (version=%4)")
                    .arg(group)
                    .arg(qMin(attempt, retries))
                    .arg(tw::logging::repr(last_error), tw::logging::repr(fallback_version)));
    return UserFwFeatures::from_version(fallback_version);
}
