#include "device/session/tracker_session.h"

#include "device/link/console_lines.h"
#include "device/link/serial_device_link.h"
#include "device/ports/serial_ports.h"
#include "support/logging.h"

#include <QFile>
#include <algorithm>

namespace {
// The operations log under the device manager's name, as they always have.
const tw::Logger logger("DeviceManagerWorker");

TrackerSession::LinkFactory serial_links() {
    return [](const QString& port) { return std::make_unique<SerialDeviceLink>(port, smp::DEFAULT_BAUD); };
}
}  // namespace

TrackerSession::TrackerSession(DeviceReports& reports, Seams seams)
    : _reports(reports),
      _make_link(seams.make_link ? std::move(seams.make_link) : serial_links()),
      _list_ports(seams.uart.list_ports ? seams.uart.list_ports : list_serial_ports),
      _uart_switch(std::move(seams.uart)) {}

TrackerSession::~TrackerSession() { drop_link(); }

// ---- The link ---------------------------------------------------------------------------------

void TrackerSession::open_link(const QString& port) {
    drop_link();
    _link = _make_link(port);
    _link->set_shell_echo([this](const QString& text) { _reports.diagnostic(text); });
    _link->connect();
}

void TrackerSession::drop_link() {
    if (!_link) return;
    try {
        _link->disconnect();
    } catch (const std::exception& e) {
        logger.debug(
            QStringLiteral("Ignoring failure while closing the connection: %1").arg(QString::fromUtf8(e.what())));
    }
    _link.reset();
}

DeviceLink& TrackerSession::link() {
    if (!_link) throw DeviceManagerError("Device not connected");
    return *_link;
}

void TrackerSession::reconnect_after_reset(std::chrono::milliseconds delay) {
    const std::chrono::milliseconds step_bound = delay + RECONNECT_SETTLE;
    bool back = false;
    if (_fixed_reset_waits) wait({.what = Awaited::TrackerReset, .bound = delay, .step_bound = step_bound});
    else back = _listen_for_boot_banner(delay, step_bound);
    DeviceLink& device = link();
    try {
        device.disconnect();
    } catch (const std::exception& e) {
        logger.debug(
            QStringLiteral("Ignoring failure while closing before reconnect: %1").arg(QString::fromUtf8(e.what())));
    }
    wait({.what = Awaited::PortSettle, .bound = RECONNECT_SETTLE, .step_bound = step_bound});
    device.connect();
    if (back) _echo_until_answered();
}

bool TrackerSession::_listen_for_boot_banner(std::chrono::milliseconds bound, std::chrono::milliseconds step_bound) {
    const QString banner = boot_banner();
    const ReportedWait reported(_reports, {.what = Awaited::BootBanner, .bound = bound, .step_bound = step_bound});
    tw::Clock& clock = tw::clock();
    const tw::Seconds start = clock.now();
    const tw::Seconds deadline = start + bound;
    for (tw::Seconds left = bound; left > tw::Seconds::zero(); left = deadline - clock.now()) {
        std::optional<ConsoleLine> line;
        try {
            line = link().read_line(left.count());
        } catch (const PortGone&) {
            throw;  // unplugged: no reboot brings the port back
        } catch (const std::exception& e) {
            // The port failed under the rebooting tracker: wait out the bound, then reopen as ever.
            logger.debug(QStringLiteral("Cannot listen for the boot banner: %1").arg(QString::fromUtf8(e.what())));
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

void TrackerSession::_echo_until_answered() {
    try {
        link().request_retry(smp::EchoRequest{BANNER_ECHO_TEXT}, BANNER_ECHO_ATTEMPTS);
    } catch (const std::exception& e) {
        logger.warning(QStringLiteral("The tracker printed its boot banner but does not answer an echo: %1")
                           .arg(QString::fromUtf8(e.what())));
    }
}

void TrackerSession::set_boot_banner(const QString& banner) {
    QMutexLocker lock(&_banner_mutex);
    _boot_banner = banner;
}

QString TrackerSession::boot_banner() const {
    QMutexLocker lock(&_banner_mutex);
    return _boot_banner;
}

void TrackerSession::switch_device_logs(bool enable) {
    // Older firmware has no SMP shell: it gets neither command nor wait.
    if (!features().smp_shell) return;
    link().command(enable ? DEVICE_LOGS_ON : DEVICE_LOGS_OFF, tw::Seconds(SHELL_COMMAND_TIMEOUT).count(), true);
    const DeviceWait log_switch{
        .what = Awaited::DeviceLogSwitch, .bound = DEVICE_LOG_SWITCH_WAIT, .step_bound = DEVICE_LOG_SWITCH_WAIT};
    if (_fixed_reset_waits) return wait(log_switch);
    // The wait is for the log lines still on their way: over once the line is quiet.
    const ReportedWait reported(_reports, log_switch);
    link().wait_for_quiet_line(std::chrono::milliseconds(100), DEVICE_LOG_SWITCH_WAIT);
}

// ---- Waits and the stop request ---------------------------------------------------------------

void TrackerSession::wait(const DeviceWait& wait) {
    const ReportedWait reported(_reports, wait);
    tw::clock().sleep(wait.bound);
}

void TrackerSession::wait_or_stop(const DeviceWait& wait) {
    bool stopped = false;
    {
        const ReportedWait reported(_reports, wait);
        stopped = tw::clock().sleep_until_stop(wait.bound, _stop);
    }
    if (stopped) stop_point();
}

void TrackerSession::stop_point() {
    if (_stop.requested()) throw UpdateStopped("stop requested before the image was marked");
}

// ---- What is known about the tracker ----------------------------------------------------------

UserFwFeatures TrackerSession::features() const {
    QMutexLocker lock(&_features_mutex);
    return _features;
}

void TrackerSession::set_features(const UserFwFeatures& features) {
    QMutexLocker lock(&_features_mutex);
    _features = features;
}

QByteArray TrackerSession::read_local_file(const QString& path) const {
    const auto known = _file_contents.constFind(path);
    if (known != _file_contents.constEnd()) return *known;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw DeviceManagerError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
    return file.readAll();
}
