#include "device/link/device_link.h"

#include "support/clock.h"
#include "support/logging.h"

#include <algorithm>

namespace {
// The connection's log channel keeps the name it has always had: log readers look for it.
const tw::Logger logger("OrvinthUpdateHelper");
}  // namespace

smp::RawResponse DeviceLink::_ensure_request_raw(const smp::Request& request) {
    smp::RawResponse response = request_once(request, ENSURE_REQUEST_TIMEOUT);
    if (response.is_error())
        throw DeviceLinkError(QStringLiteral("Received error: %1").arg(response.to_string()).toStdString());
    logger.debug(QStringLiteral("Received response: %1").arg(response.to_string()));
    return response;
}

smp::RawResponse DeviceLink::_request_retry_raw(const smp::Request& request, int retries) {
    const int attempts = qMax(1, retries);
    for (int attempt = 1;; ++attempt) {
        try {
            return _ensure_request_raw(request);
        } catch (const PortGone&) {
            throw;
        } catch (const std::exception&) {
            if (attempt >= attempts) throw;
        }
        logger.debug(QStringLiteral("Retrying..."));
        tw::clock().sleep(RETRY_PAUSE);
    }
}

QString DeviceLink::command(const QString& cmd, tw::Seconds timeout, bool smp_transport) {
    return smp_transport ? smp_shell_command(cmd, timeout) : serial_shell_command(cmd, timeout);
}

bool DeviceLink::command_expect(const QString& cmd, const QString& expected, tw::Seconds timeout, bool smp_transport) {
    return smp_transport ? smp_shell_command_expect(cmd, expected, timeout)
                         : serial_shell_command_expect(cmd, expected, timeout);
}

bool error_says(const smp::ErrorInfo& error, std::initializer_list<qint64> codes) {
    return std::find(codes.begin(), codes.end(), error.rc) != codes.end();
}

bool DeviceLink::wait_for_quiet_line(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
    tw::Clock& clock = tw::clock();
    const tw::Seconds deadline = clock.now() + bound;
    for (tw::Seconds left = bound; left > tw::Seconds::zero(); left = deadline - clock.now()) {
        const std::optional<ConsoleLine> line = read_line(std::min<tw::Seconds>(quiet, left));
        if (!line) return left >= quiet;
        logger.debug(QStringLiteral("Before the line went quiet: %1").arg(tw::logging::repr(line->text)));
    }
    return false;
}

SmpShellAnswer DeviceLink::smp_shell_exec(const QString& cmd, tw::Seconds timeout) {
    logger.debug(QStringLiteral("shell command over SMP: %1").arg(tw::logging::repr(cmd)));
    try {
        // The whole line as one argument: the device's shell splits it itself.
        smp::ShellExecRequest request;
        request.argv = QStringList{cmd};
        const smp::Response<smp::ShellExecResponse> response(request_once(request.encode(), timeout));
        logger.debug(QStringLiteral("response: %1").arg(response.to_string()));
        if (response.is_error() && error_says(response.error(), {smp_rc::NOT_SUPPORTED})) {
            logger.info(QStringLiteral("The device answers %1 (not supported) to the SMP shell command %2")
                            .arg(response.error().to_string(), tw::logging::repr(cmd)));
            return SmpShellAnswer{.kind = SmpShellAnswer::Kind::NotSupported, .output = {}};
        }
        const smp::ShellExecResponse& result = response.value();
        // Servers that answer `rc` instead of `ret` reached here with rc 0.
        return SmpShellAnswer{.kind = SmpShellAnswer::Kind::Output,
                              .output = result.ret.value_or(0) == 0 ? result.o : QString()};
    } catch (const PortGone&) {
        throw;
    } catch (const std::exception& e) {
        logger.exception(QStringLiteral("smp shell command failed"), e);
        return SmpShellAnswer{};
    }
}

QString DeviceLink::smp_shell_command(const QString& cmd, tw::Seconds timeout) {
    return smp_shell_exec(cmd, timeout).output;
}

bool DeviceLink::smp_shell_command_expect(const QString& cmd, const QString& expected, tw::Seconds timeout) {
    const QString output = smp_shell_command(cmd, timeout);
    logger.debug(QStringLiteral("output: %1").arg(output));
    return !output.isEmpty() && output.contains(expected);
}

QString DeviceLink::serial_shell_command(const QString& cmd, tw::Seconds timeout) {
    if (!has_serial_shell()) throw DeviceLinkError("Serial shell is not connected");
    logger.debug(QStringLiteral("shell command over the serial shell: %1").arg(tw::logging::repr(cmd)));
    return serial_shell_response(cmd, timeout);
}

bool DeviceLink::serial_shell_command_expect(const QString& cmd, const QString& expected, tw::Seconds timeout) {
    if (!has_serial_shell()) throw DeviceLinkError("Serial shell is not connected");
    logger.debug(QStringLiteral("shell command over the serial shell: %1").arg(tw::logging::repr(cmd)));
    return serial_shell_expect(cmd, expected, timeout);
}
