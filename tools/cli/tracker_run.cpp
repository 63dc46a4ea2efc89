/*
 * Takes one tracker through its update on a DeviceManagerWorker and ends with a single outcome.
 * The worker's signals drive it: once connected, _plan() fills a queue of stages, _next_stage()
 * starts the first, and each completed update comes back to _next_stage() until the queue is
 * empty. Failures, stops and unplugging lead to _finish(), which settles the outcome once and ends
 * the history record. _close() then shuts the worker down and emits finished(), after a disconnect
 * if a session is still open. _status carries the visible state, and changed() announces most
 * updates to it.
 */
#include "tracker_run.h"

#include "device/files/modem_fw_package.h"
#include "device/operations/update_checks.h"
#include "device/workers/device_mgr_worker.h"
#include "history/history_recorder.h"
#include "support/logging.h"

#include <QDir>

namespace fleet {
namespace {

// The test is a strict "less than", so a wait of exactly two seconds is counted.
constexpr std::chrono::seconds MIN_COUNTED_WAIT{2};

// The serial number is preferred because it stays with the tracker when the port changes. Without
// one, the last part of the port's path is used: /dev/ttyACM0 gives ttyACM0.log.
QString log_file_name(const Target& target) {
    const QString name = target.serial.isEmpty() ? QFileInfo(target.port).fileName() : target.serial;
    return name + QStringLiteral(".log");
}

}  // namespace

QString to_string(Outcome outcome) {
    switch (outcome) {
        case Outcome::NotStarted:
            return QStringLiteral("not started");
        case Outcome::Running:
            return QStringLiteral("running");
        case Outcome::Succeeded:
            return QStringLiteral("succeeded");
        case Outcome::Skipped:
            return QStringLiteral("skipped");
        case Outcome::Failed:
            return QStringLiteral("failed");
        case Outcome::Stopped:
            return QStringLiteral("stopped");
    }
    // Reached only by a value outside the enum. With no default case, a compiler that checks
    // switches can point out an enumerator added later.
    return {};
}

// These words go into the version lists of the history records, so renaming one makes new records
// read differently from those already stored.
QString component_key(Component c) {
    switch (c) {
        case Component::DeviceFw:
            return QStringLiteral("device_fw");
        case Component::BleFw:
            return QStringLiteral("ble_fw");
        case Component::ModemFw:
            return QStringLiteral("modem_fw");
        case Component::NetworkInfo:
            return QStringLiteral("network_info");
    }
    return {};
}

// ---- Log file ---------------------------------------------------------------------------------

bool TrackerLog::open(const QString& path) {
    const QString header = tw::logging::run_header();  // before our lock: the log's sink takes ours under its own
    QMutexLocker lock(&_mutex);
    // Append keeps the lines of earlier runs on the same tracker; the header shows where this run
    // begins.
    _file.setFileName(path);
    if (!_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) return false;
    _write_locked(header);
    return true;
}

void TrackerLog::write(const QString& line) {
    QMutexLocker lock(&_mutex);
    // Lines have the form LEVEL:logger:message, and section() from field 2 keeps the message
    // whole, later colons included: "ERROR:Port:read failed: 5" gives "read failed: 5". Each new
    // error replaces the one before, and _finish() reads the last as the cause of a failure.
    if (line.startsWith(QLatin1String("ERROR:")) || line.startsWith(QLatin1String("CRITICAL:")))
        _last_error = line.section(QLatin1Char(':'), 2);
    _write_locked(line);
}

// As the run's own log file has it: with its time, device text escaped.
void TrackerLog::_write_locked(const QString& line) {
    // Without a log directory the file is never opened and lines are dropped here, but write() has
    // noted the last error by then, so failures still get their cause.
    if (!_file.isOpen()) return;
    _file.write(tw::logging::file_line(line).toUtf8() + '\n');
    // Flushed line by line, so the file already holds the latest lines if the program dies in the
    // middle of an update.
    _file.flush();
}

QString TrackerLog::last_error() const {
    QMutexLocker lock(&_mutex);
    return _last_error;
}

// ---- Run --------------------------------------------------------------------------------------

TrackerRun::TrackerRun(const Target& target, const FleetImages& images, const RunOptions& options, QObject* parent)
    : QObject(parent), _images(images), _options(options), _log(std::make_unique<TrackerLog>()) {
    _status.target = target;
}

TrackerRun::~TrackerRun() {
    // There is no worker if start() was never called or could not open the log file. The sink
    // holds a bare pointer to _log, so it is removed here, in the body, while the members still
    // exist.
    if (_worker) {
        _worker->shutdown();
        tw::logging::set_thread_sink(_worker.get(), nullptr);
    }
}

// False means the run ended before it began: the outcome is Failed already, but there is no
// worker, no history record and no finished() signal, so the caller has to act on the return
// value.
bool TrackerRun::start() {
    _timer.start();
    if (!_options.log_dir.isEmpty()) {
        const QString path = QDir(_options.log_dir).filePath(log_file_name(_status.target));
        if (!_log->open(path)) {
            _status.outcome = Outcome::Failed;
            _status.message = QStringLiteral("Cannot write the log file %1").arg(path);
            return false;
        }
    }
    _status.outcome = Outcome::Running;
    _status.step = QStringLiteral("Connecting");

    _worker = std::make_unique<DeviceManagerWorker>();
    DeviceManagerWorker* w = _worker.get();
    if (!_status.target.serial.isEmpty()) w->set_usb_serial_number(_status.target.serial);
    w->set_fixed_reset_waits(_options.fixed_waits);
    for (auto it = _images.contents().begin(); it != _images.contents().end(); ++it)
        w->set_file_contents(it.key(), it.value());
    // The sink captures the log alone and not this object: the log has a mutex of its own, while
    // the rest of the run's state has no lock.
    TrackerLog* log = _log.get();
    tw::logging::set_thread_sink(w, [log](const QString& line) { log->write(line); });

    using W = DeviceManagerWorker;
    // All connections are made before w->start(), so no report of the worker can be missed.
    connect(w, &W::connected, this, &TrackerRun::_on_connected);
    connect(w, &W::connect_failed, this, &TrackerRun::_on_connect_failed);
    connect(w, &W::disconnected, this, &TrackerRun::_close);
    connect(w, &W::update_complete, this, &TrackerRun::_on_complete);
    connect(w, &W::update_failed, this, &TrackerRun::_on_failed);
    connect(w, &W::update_stopped, this, &TrackerRun::_on_stopped);
    connect(w, &W::unplugged, this, &TrackerRun::_on_unplugged);
    connect(w, &W::progress_msg, this, &TrackerRun::_on_progress_msg);
    connect(w, &W::update_progress, this, &TrackerRun::_on_progress);
    connect(w, &W::current_fw_info, this, &TrackerRun::_on_fw_info);
    connect(w, &W::current_modem_fw_version, this, &TrackerRun::_on_modem_version);
    connect(w, &W::current_network_info_version, this, &TrackerRun::_on_network_info_version);
    connect(w, &W::wait_started, this, [this](const DeviceWait& wait) { _on_wait_started(wait.what, wait.bound); });
    connect(w, &W::wait_ended, this, &TrackerRun::_on_wait_ended);
    connect(w, &QThread::finished, this, &TrackerRun::_on_thread_finished);

    _note(QStringLiteral("Updating tracker %1 on %2").arg(_status.target.serial, _status.target.port));
    // Begun before the worker starts, so that a tracker that cannot be connected also gets a
    // record, which _finish() ends as failed.
    _begin_history();
    w->start();
    w->connect_device(_status.target.port);
    emit changed();
    return true;
}

// Only asks. The outcome changes when the worker reports update_stopped or when _next_stage() sees
// the flag before starting another stage; a second request, or one outside a running update, is
// ignored.
void TrackerRun::request_stop() {
    if (_stop_requested || _status.outcome != Outcome::Running) return;
    _stop_requested = true;
    _note(QStringLiteral("Stop requested"));
    if (_worker) _worker->request_update_stop();
}

void TrackerRun::_note(const QString& message) {
    // Written in the form that TrackerLog::write() takes apart; as INFO it never becomes the last
    // error.
    _log->write(QStringLiteral("INFO:Fleet:") + message);
    // The run's own log (--log-file) holds every tracker's notes, each with its tracker.
    static const tw::Logger fleet_log(QStringLiteral("Fleet"));
    fleet_log.info(QStringLiteral("%1: %2").arg(
        _status.target.serial.isEmpty() ? _status.target.port : _status.target.serial, message));
}

// ---- The worker's reports -----------------------------------------------------------------------

void TrackerRun::_record(Component component, const QString& version) {
    // The same reports arrive before and after the update, and _connected tells them apart: what
    // comes before the connected signal is the starting version, what comes later is the new one.
    // A repeated report replaces the earlier one on its side.
    VersionChange& change = _status.versions[component];
    if (_connected) change.after = version;
    else change.before = version;
}

void TrackerRun::_on_fw_info(UpdateableFw fw, const FwInfo& info) {
    // Replaced on each report, so _start_modem_update() works with the device firmware last
    // reported, also when a firmware stage ran first.
    _running_images[size_t(fw)] = info;
    _record(fw == UpdateableFw::UserFw ? Component::DeviceFw : Component::BleFw, display_version(info.ver));
    emit changed();
}

void TrackerRun::_on_modem_version(const ModemFwVersion& version) {
    _modem_version = version.ver;
    _record(Component::ModemFw, _modem_version);
}

void TrackerRun::_on_network_info_version(const NetworkInfoVersion& version) {
    _record(Component::NetworkInfo, version.ver);
}

void TrackerRun::_on_progress_msg(const QString& text) {
    _status.step = text;
    // -1 stands for "no percentage". The rate starts afresh too, as the figures of the last step
    // say nothing about this one.
    _status.percent = -1;
    _status.rate.clear();
    _rate.reset();
    emit changed();
}

void TrackerRun::_on_progress(int, int maximum, int value) {
    _rate.update(value, maximum, tw::clock().now());
    _status.rate = _rate.text();  // shown with the next redraw
    // Multiplied in 64 bits because value * 100 can leave the range of an int: 30,000,000 * 100 is
    // 3,000,000,000, above 2,147,483,647. 50,000 of 150,000 gives 33, and a maximum of 0 gives -1
    // instead of a division by zero.
    const int percent = maximum > 0 ? int(qint64(value) * 100 / maximum) : -1;
    // Announced only when the whole percent changes, so that many small steps do not each cause a
    // redraw.
    if (percent == _status.percent) return;
    _status.percent = percent;
    emit changed();
}

void TrackerRun::_on_wait_started(Awaited what, tw::Seconds bound) {
    if (bound < MIN_COUNTED_WAIT) return;  // as the window: polls and short pauses are not counted
    _status.wait = CountedWait{.what = what, .bound = bound, .started = tw::clock().now()};
    emit changed();
}

void TrackerRun::_on_wait_ended() {
    // Also called at the end of a wait that was too short to be counted, when there is nothing to
    // clear.
    if (!_status.wait) return;
    _status.wait.reset();
    emit changed();
}

void TrackerRun::_on_connected() {
    // Set first, because from here on _record() fills the "after" versions and _finish()
    // disconnects before closing.
    _connected = true;
    _note(QStringLiteral("Connected: device firmware %1, BLE firmware %2, modem firmware %3, network info %4")
              .arg(_status.versions[Component::DeviceFw].before, _status.versions[Component::BleFw].before,
                   _status.versions[Component::ModemFw].before, _status.versions[Component::NetworkInfo].before));
    _plan();
    if (!_refusal.isEmpty()) {
        _note(_refusal);
        _finish(Outcome::Failed, _refusal);
        return;
    }
    _next_stage();
}

void TrackerRun::_on_connect_failed() {
    _connected = false;
    _finish(Outcome::Failed, QStringLiteral("Failed to connect to device"));
}

void TrackerRun::_on_complete(const QString& text) {
    _note(text);
    _done << text;
    _next_stage();
}

void TrackerRun::_on_failed(const QString& text) { _finish(Outcome::Failed, text.trimmed()); }

void TrackerRun::_on_stopped(const QString& text) { _finish(Outcome::Stopped, text); }

void TrackerRun::_on_unplugged(const QString& text) {
    // The session is over: nothing to disconnect, and no later stage can reach the tracker.
    _connected = false;
    // Has to be read before _finish(), which moves the outcome away from Running. A tracker pulled
    // out after its result is settled does not count as unplugged.
    _status.unplugged = _status.outcome == Outcome::Running;
    _finish(Outcome::Failed, text);
}

void TrackerRun::_on_thread_finished() {
    // The thread also ends in a normal shutdown; _close() sets _closing beforehand, so only an end
    // that nobody asked for goes on from here.
    if (_closing) return;
    // A failure escaped the worker's step: nothing more will be reported.
    _connected = false;
    _finish(Outcome::Failed, QStringLiteral("The device manager stopped unexpectedly"));
}

// ---- Steps --------------------------------------------------------------------------------------

QString TrackerRun::_stage_name(Stage stage) {
    switch (stage) {
        case Stage::Firmware:
            return QStringLiteral("the firmware update");
        case Stage::Modem:
            return QStringLiteral("the modem firmware update");
        case Stage::NetworkInfo:
            return QStringLiteral("the network info update");
    }
    return {};
}

// Decides once, from the versions reported while connecting, what will be installed. Downgrades
// are checked before anything is skipped or queued, and one older image refuses the whole run,
// even if the other image is newer.
void TrackerRun::_plan() {
    // A tracker that runs the requested image already is left alone, as the window would ask.
    const auto wanted = [this](const std::optional<FirmwareImage>& image, UpdateableFw fw) {
        if (!image) return false;
        const QString name = fw_label_in_sentence(fw);
        // force only lifts this "already installed" check; installing older firmware still needs
        // allow_downgrade.
        if (!_options.force &&
            update_checks::firmware_matches_device(_running_images[size_t(fw)], image->version, image->hash)) {
            const QString version = image->version.to_display();
            _skipped << QStringLiteral("%1 already %2").arg(name, version);
            _note(QStringLiteral("Skipping %1: the tracker runs %2 already").arg(name, version));
            return false;
        }
        return true;
    };
    // Older firmware than the tracker runs is not installed without being asked for, as the
    // window asks first.
    if (!_options.allow_downgrade) {
        QStringList downgrades;
        const auto check = [&](const std::optional<FirmwareImage>& image, UpdateableFw fw) {
            const FwInfo& running = _running_images[size_t(fw)];
            if (image && update_checks::is_older_firmware(image->version, running))
                downgrades << QStringLiteral("the older %1 %2 over %3")
                                  .arg(fw_label_in_sentence(fw), image->version.to_display(),
                                       display_version(running.ver));
        };
        check(_images.device_fw(), UpdateableFw::UserFw);
        check(_images.ble_fw(), UpdateableFw::BleFw);
        if (!downgrades.isEmpty()) {
            _refusal = QStringLiteral("Not installing %1 without --allow-downgrade").arg(downgrades.join(", "));
            // Leaves the stage queue empty, which _next_stage() would take for a skipped run, so
            // _on_connected() looks at _refusal first.
            return;
        }
    }
    // wanted() also notes what it skips, so both calls are made before the test below; written
    // inside the ||, the second would not run when the first is true, and a skipped BLE image
    // would go unmentioned.
    const bool user = wanted(_images.device_fw(), UpdateableFw::UserFw);
    const bool ble = wanted(_images.ble_fw(), UpdateableFw::BleFw);
    // Both images share one stage. The order of the queue matters: the modem stage comes after the
    // firmware, whose version its choice of image depends on.
    if (user || ble) _stages << Stage::Firmware;
    if (_images.has_modem_fw()) _stages << Stage::Modem;
    if (!_images.network_info_path().isEmpty()) _stages << Stage::NetworkInfo;
    _fw_user = user;
    _fw_ble = ble;
}

void TrackerRun::_next_stage() {
    // Checked before the stop flag, so a stop that comes too late to prevent anything still ends
    // as succeeded or skipped.
    if (_stages.isEmpty()) {
        if (_done.isEmpty()) _finish(Outcome::Skipped, _skipped.join(QStringLiteral(", ")));
        else _finish(Outcome::Succeeded, (_done + _skipped).join(QStringLiteral(", ")));
        return;
    }
    if (_stop_requested) {
        _finish(Outcome::Stopped, QStringLiteral("Stopped before %1").arg(_stage_name(_stages.first())));
        return;
    }
    const Stage stage = _stages.takeFirst();
    switch (stage) {
        case Stage::Firmware:
            // A skipped image is passed as nullopt. The flags are true only if the image exists,
            // so reading its path needs no further check.
            _worker->firmware_update(_fw_user ? std::optional<QString>(_images.device_fw()->path) : std::nullopt,
                                     _fw_ble ? std::optional<QString>(_images.ble_fw()->path) : std::nullopt);
            return;
        case Stage::Modem:
            _start_modem_update();
            return;
        case Stage::NetworkInfo:
            _worker->network_info_update(_images.network_info_path());
            return;
    }
}

// The image is chosen now and not in _plan(), since the device firmware may have changed in
// between. If none fits, the whole run fails, even with the firmware stage done.
void TrackerRun::_start_modem_update() {
    const ModemChoice choice = _images.choose_modem(_modem_version, _running_images[size_t(UpdateableFw::UserFw)].ver,
                                                    _worker->get_supported_modem_fw_version(), _options.force);
    if (!choice.candidate) {
        _note(QStringLiteral("Not updating the modem firmware: %1").arg(choice.refusal));
        _finish(Outcome::Failed, choice.refusal);
        return;
    }
    if (!choice.note.isEmpty()) _note(choice.note);
    const ModemFwCandidate& image = *choice.candidate;
    _note(QStringLiteral("Starting modem firmware update: type=%1 path=%2 expected_version=%3")
              .arg(tw::logging::repr(to_string(image.type)), tw::logging::repr(image.path),
                   tw::logging::repr_or_none(image.to_version)));
    // Kept for _finish_history(), which compares it with the version the modem reports afterwards;
    // with no value there is no comparison.
    _modem_expected = image.to_version;
    _worker->modem_fw_update(image.path, image.type, image.to_version);
}

void TrackerRun::_finish(Outcome outcome, const QString& message) {
    // The first outcome stands: later reports, such as a thread that ends after a failure, change
    // nothing.
    if (_status.outcome != Outcome::Running) return;
    _status.outcome = outcome;
    _status.message = message;
    if (outcome == Outcome::Failed) _status.cause = _log->last_error();
    if (outcome == Outcome::Stopped && !_done.isEmpty())
        _status.message += QStringLiteral(" (done: %1)").arg(_done.join(QStringLiteral(", ")));
    _status.step.clear();
    _status.percent = -1;
    _status.rate.clear();
    _status.wait.reset();
    _note(QStringLiteral("Result: %1: %2").arg(to_string(outcome), _status.message));
    _finish_history(outcome);
    emit changed();
    // With a session open, closing waits for the worker's disconnected signal, which is connected
    // to _close(). Without one there is nothing to wait for, so it closes at once.
    if (_connected) {
        // As the window's Disconnect does: the tracker's UART log goes back on.
        _connected = false;
        _worker->disconnect_device();
    } else {
        _close();
    }
}

// ---- Update history ---------------------------------------------------------------------------

void TrackerRun::_begin_history() {
    if (!_options.history) return;
    // A copy of the plan from the options, completed with this tracker's serial number and port.
    history::Record record = _options.history_plan;
    record.serial = _status.target.serial;
    record.port = _status.target.port;
    _status.history_id = _options.history->begin(record).toString(QUuid::WithoutBraces);
}

void TrackerRun::_finish_history(Outcome outcome) {
    if (!_options.history || _status.history_id.isEmpty()) return;
    // Builds one side of the record from the versions known, for example "device_fw 1.2.0" and
    // "ble_fw 1.1.0"; components that reported nothing are left out.
    const auto versions = [this](bool after) {
        QStringList parts;
        for (const Component c : ALL_COMPONENTS) {
            const VersionChange& change = _status.versions[c];
            const QString& v = after ? change.after : change.before;
            if (!v.isEmpty()) parts << QStringLiteral("%1 %2").arg(component_key(c), v);
        }
        return history::joined(parts);
    };
    // Starts as Failed, so the failure case below only adds its cause; success leaves the cause
    // empty.
    history::Completion completion{.result = history::Result::Failed,
                                   .cause = {},
                                   .versions_before = versions(false),
                                   .versions_after = versions(true)};
    switch (outcome) {
        case Outcome::Succeeded: {
            // The update checks pass on what they are told to expect; a tracker that reports
            // another version afterwards is recorded as such.
            const auto differs = [](const QString& after, const std::optional<QString>& expected) {
                // A modem that reported no version after the update is not counted as different,
                // nor is one whose package named no version to expect.
                return !after.isEmpty() && expected && !modem_fw_package::versions_equal(after, expected);
            };
            const auto image_differs = [](const QString& after, const std::optional<FirmwareImage>& image) {
                if (after.isEmpty() || !image) return false;
                const std::optional<FirmwareVersion> reported = FirmwareVersion::parse(after);
                // A version that cannot be parsed counts as different, as it cannot be shown to
                // match.
                return !reported || !reported->matches(image->version);
            };
            // Only what was installed is compared: the flags leave out skipped images, and
            // _modem_expected is set only when a modem update was started.
            const bool other =
                (_fw_user && image_differs(_status.versions[Component::DeviceFw].after, _images.device_fw())) ||
                (_fw_ble && image_differs(_status.versions[Component::BleFw].after, _images.ble_fw())) ||
                differs(_status.versions[Component::ModemFw].after, _modem_expected);
            completion.result = other ? history::Result::SucceededOtherVersion : history::Result::Succeeded;
            break;
        }
        case Outcome::Skipped:
            completion.result = history::Result::Skipped;
            completion.cause = _status.message;
            break;
        case Outcome::Stopped:
            completion.result = history::Result::Stopped;
            completion.cause = _status.message;
            break;
        case Outcome::Failed:
        case Outcome::NotStarted:
        case Outcome::Running:
            // The message comes first and the last logged error follows in brackets, as in "Failed
            // to connect to device (port busy)".
            completion.cause = _status.cause.isEmpty() ? _status.message
                                                       : QStringLiteral("%1 (%2)").arg(_status.message, _status.cause);
            break;
    }
    _options.history->finish(QUuid::fromString(_status.history_id), completion);
}

void TrackerRun::_close() {
    if (_closing) return;
    // Set before shutdown(), whose end of the thread would otherwise look like an unexpected stop
    // to _on_thread_finished().
    _closing = true;
    _status.duration = std::chrono::milliseconds(_timer.elapsed());
    _worker->shutdown();
    // Removed only after the shutdown, so the worker's last lines still reach the tracker's log.
    tw::logging::set_thread_sink(_worker.get(), nullptr);
    // Stays last: a receiver may let go of the run, so nothing here touches a member after it.
    emit finished();
}

}  // namespace fleet
