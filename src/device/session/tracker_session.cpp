/*
 * Holds one tracker's link together with the features known about it, and gives operations their
 * waits and stop checks. A link must be opened before link() is used, and opening another drops
 * the previous one first. Switching the log output depends on the known features and may correct
 * them when the tracker refuses. Features are read and written under a mutex, while waits are
 * announced through the shared reports object.
 */
#include "device/session/tracker_session.h"

#include "device/link/serial_device_link.h"
#include "support/logging.h"

#include <QFile>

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
      _uart(std::move(seams.uart)),
      _reconnect(reports) {}

TrackerSession::~TrackerSession() { drop_link(); }

// ---- The link ---------------------------------------------------------------------------------

void TrackerSession::open_link(const QString& port) {
    // The old link is closed before the new one exists, so the session never holds two. If
    // connect() throws, _link stays set, and the caller has to deal with it.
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
    // Runs even when the disconnect threw, so after this call there is no link and a repeated call
    // does nothing.
    _link.reset();
}

DeviceLink& TrackerSession::link() {
    if (!_link) throw DeviceManagerError("Device not connected");
    return *_link;
}

void TrackerSession::select_uart(UartSelect uart) {
    // The switch gets the session's link only through these callbacks, so _link is still changed
    // in open_link and drop_link, apart from the reset after a failed reopen.
    _uart.select(uart, _active_port,
                 {.is_open = [this] { return has_link(); },
                  .close = [this] { drop_link(); },
                  .reopen =
                      [this](const QString& port) {
                          try {
                              open_link(port);
                          } catch (...) {
                              _link.reset();  // never opened: nothing to close
                              throw;
                          }
                      }});
}

void TrackerSession::switch_device_logs(bool enable) {
    // Older firmware has no SMP shell: it gets neither command nor wait.
    if (!features().smp_shell) return;
    const QString cmd = enable ? DEVICE_LOGS_ON : DEVICE_LOGS_OFF;
    // Throws through link() when there is no connection, but only if the features claim an SMP
    // shell.
    if (link().smp_shell_exec(cmd, SHELL_COMMAND_TIMEOUT).kind == SmpShellAnswer::Kind::NotSupported) {
        // Nothing was switched, so no log lines are on their way: no wait either.
        return learn_no_smp_shell(cmd);
    }
    const DeviceWait log_switch{
        .what = Awaited::DeviceLogSwitch, .bound = DEVICE_LOG_SWITCH_WAIT, .step_bound = DEVICE_LOG_SWITCH_WAIT};
    if (_reconnect.fixed_waits()) return wait(log_switch);
    // The wait is for the log lines still on their way: over once the line is quiet.
    const ReportedWait reported(_reports, log_switch);
    // Ends early once the line is quiet for 100 ms; DEVICE_LOG_SWITCH_WAIT caps it when logs keep
    // coming.
    link().wait_for_quiet_line(std::chrono::milliseconds(100), DEVICE_LOG_SWITCH_WAIT);
}

// ---- Waits and the stop request ---------------------------------------------------------------

void TrackerSession::wait(const DeviceWait& wait) { ReportedWait::sleep(_reports, wait); }

void TrackerSession::wait_or_stop(const DeviceWait& wait) {
    bool stopped = false;
    {
        // The inner block ends the reported wait before stop_point() can throw, so the end of the
        // wait is told first.
        const ReportedWait reported(_reports, wait);
        stopped = tw::clock().sleep_until_stop(wait.bound, _stop);
    }
    if (stopped) stop_point();
}

void TrackerSession::stop_point() {
    // Throwing leaves the request raised, so later stop points throw too until it is cleared.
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

void TrackerSession::learn_no_smp_shell(const QString& cmd) {
    {
        // The lock covers only the flag and is released before logging. With the flag false,
        // switch_device_logs returns at its first check, until set_features replaces the whole
        // set.
        QMutexLocker lock(&_features_mutex);
        _features.smp_shell = false;
    }
    logger.info(QStringLiteral("The device has no SMP shell (it refused %1): its shell commands go over the serial "
                               "shell from now on")
                    .arg(tw::logging::repr(cmd)));
}

QByteArray TrackerSession::read_local_file(const QString& path) const {
    // Contents already held in memory win over the disk, so a later change to that file goes
    // unnoticed. A file read below is not added to them, and is read again on the next call.
    const auto known = _file_contents.constFind(path);
    if (known != _file_contents.constEnd()) return *known;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw DeviceManagerError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
    return file.readAll();
}
