/*
 * Sends a shell command over SMP shell exec or over the serial shell, depending on what the
 * session knows of the firmware. When SMP answers NotSupported, both methods tell the session and
 * fall through to send the same command over serial.
 */
#include "device/operations/tracker_shell.h"

#include "support/logging.h"

namespace {
const tw::Logger logger("DeviceManagerWorker");
}  // namespace

QString TrackerShell::command(const QString& cmd, tw::Seconds timeout) {
    DeviceLink& link = _session.link();
    if (over_smp()) {
        const SmpShellAnswer answer = link.smp_shell_exec(cmd, timeout);
        if (answer.kind != SmpShellAnswer::Kind::NotSupported) return answer.output;
        _session.learn_no_smp_shell(cmd);
    }
    return link.serial_shell_command(cmd, timeout);
}

bool TrackerShell::command_expect(const QString& cmd, const QString& expected, tw::Seconds timeout) {
    DeviceLink& link = _session.link();
    if (over_smp()) {
        const SmpShellAnswer answer = link.smp_shell_exec(cmd, timeout);
        if (answer.kind != SmpShellAnswer::Kind::NotSupported) {
            logger.debug(QStringLiteral("output: %1").arg(answer.output));
            // The empty check matters when expected is empty too, because contains would then be
            // true for a silent device.
            return !answer.output.isEmpty() && answer.output.contains(expected);
        }
        _session.learn_no_smp_shell(cmd);
    }
    return link.serial_shell_command_expect(cmd, expected, timeout);
}
