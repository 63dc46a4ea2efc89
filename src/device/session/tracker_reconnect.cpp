/*
 * Brings the link back after a tracker reset: it waits on the old connection, closes it, then
 * reopens it. Hearing the boot banner shortens the path by skipping the settle pause and adds an
 * echo check after the reopen. Waits are announced through the reports object, and the banner text
 * sits behind a mutex because other threads may set it.
 */
#include "device/session/tracker_reconnect.h"

#include "device/link/console_lines.h"
#include "support/clock.h"
#include "support/logging.h"

#include <algorithm>

namespace {
// The operations log under the device manager's name, as they always have.
const tw::Logger logger("DeviceManagerWorker");
}  // namespace

void TrackerReconnect::after_reset(DeviceLink& link, std::chrono::milliseconds delay) {
    // The reported step covers both waits: a delay of 5000 ms gives 5000 + 1000 = 6000 ms, even
    // though an early banner ends the step sooner.
    const std::chrono::milliseconds step_bound = delay + PORT_SETTLE;
    bool back = false;
    if (_fixed_waits)
        ReportedWait::sleep(_reports, {.what = Awaited::TrackerReset, .bound = delay, .step_bound = step_bound});
    else back = _listen_for_boot_banner(link, delay, step_bound);
    try {
        // A failed close must not prevent the reopen, so it is only logged.
        link.disconnect();
    } catch (const std::exception& e) {
        logger.debug(
            QStringLiteral("Ignoring failure while closing before reconnect: %1").arg(QString::fromUtf8(e.what())));
    }
    // The banner says the application runs and the port stayed (the USB side never reset): open
    // at once, the echo's retries cover a slow start. Without it the port gets its settle.
    if (!back)
        ReportedWait::sleep(_reports, {.what = Awaited::PortSettle, .bound = PORT_SETTLE, .step_bound = step_bound});
    // A failure to open passes to the caller, and no echo is then sent.
    link.connect();
    if (back) _echo_until_answered(link);
}

bool TrackerReconnect::_listen_for_boot_banner(DeviceLink& link, std::chrono::milliseconds bound,
                                               std::chrono::milliseconds step_bound) {
    // Copied once, so a banner set during the wait counts only from the next reset.
    const QString banner = boot_banner();
    const ReportedWait reported(_reports, {.what = Awaited::BootBanner, .bound = bound, .step_bound = step_bound});
    tw::Clock& clock = tw::clock();
    const tw::Seconds start = clock.now();
    const tw::Seconds deadline = start + bound;
    // The time left is recomputed from a fixed deadline, so a chatty console cannot stretch the
    // wait: with a 5 s bound, a line at 1.2 s leaves 3.8 s for the next read.
    for (tw::Seconds left = bound; left > tw::Seconds::zero(); left = deadline - clock.now()) {
        std::optional<ConsoleLine> line;
        try {
            line = link.read_line(left);
        } catch (const PortGone&) {
            // Leaves after_reset before its close and reopen run.
            throw;  // unplugged: no reboot brings the port back
        } catch (const std::exception& e) {
            // The port failed under the rebooting tracker: wait out the bound, then reopen as ever.
            logger.debug(QStringLiteral("Cannot listen for the boot banner: %1").arg(QString::fromUtf8(e.what())));
            // A failure after 2 s of a 5 s bound sleeps the other 3 s; the clamp covers a deadline
            // already passed.
            clock.sleep(std::max(tw::Seconds::zero(), deadline - clock.now()));
            return false;
        }
        if (!line) break;
        switch (classify_boot_line(*line, banner)) {
            case BootLine::ApplicationBanner:
                logger.info(QStringLiteral("Boot banner %1 s after the reset: %2")
                                .arg((clock.now() - start).count(), 0, 'f', 1)
                                .arg(tw::logging::repr(line->text)));
                return true;
            case BootLine::BootloaderBanner:
                logger.debug(QStringLiteral("The bootloader runs: %1").arg(tw::logging::repr(line->text)));
                break;
            case BootLine::Other:
                logger.debug(QStringLiteral("Before the boot banner: %1").arg(tw::logging::repr(line->text)));
                break;
        }
    }
    logger.info(QStringLiteral("No boot banner within %1 s of the reset").arg(tw::Seconds(bound).count()));
    return false;
}

void TrackerReconnect::_echo_until_answered(DeviceLink& link) {
    try {
        // An unanswered echo is logged and not thrown, so after_reset still returns normally.
        link.request_retry(smp::EchoRequest{BANNER_ECHO_TEXT}, BANNER_ECHO_ATTEMPTS);
    } catch (const std::exception& e) {
        logger.warning(QStringLiteral("The tracker printed its boot banner but does not answer an echo: %1")
                           .arg(QString::fromUtf8(e.what())));
    }
}

void TrackerReconnect::set_boot_banner(const QString& banner) {
    QMutexLocker lock(&_banner_mutex);
    _boot_banner = banner;
}

QString TrackerReconnect::boot_banner() const {
    QMutexLocker lock(&_banner_mutex);
    return _boot_banner;
}
