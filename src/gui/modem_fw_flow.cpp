#include "gui/modem_fw_flow.h"

#include "device/operations/update_checks.h"
#include "device/workers/modem_fw_file_worker.h"
#include "gui/common_dialogs.h"
#include "gui/diagnostics.h"

#include <QFileInfo>
#include <QStringList>

namespace {

// U+2192, the rightwards arrow between the versions of a delta.
const QChar ARROW(0x2192);

// A delta from 2.0.1 to 2.0.2 reads "2.0.1 → 2.0.2"; an unknown version leaves its side blank.
QString version_range(const ModemFwCandidate& delta) {
    return QStringLiteral("%1 %2 %3")
        .arg(delta.from_version.value_or(QString()), ARROW, delta.to_version.value_or(QString()));
}

// Adds the version only when the image names one: "Full update (v2.0.2)", else "Full update".
QString full_update_text(const ModemFwCandidate& full) {
    QString text = QStringLiteral("Full update");
    if (full.to_version) text += QStringLiteral(" (v%1)").arg(*full.to_version);
    return text;
}

const QString CHOICE_TEXT = QStringLiteral(
    "Both a full modem firmware image and a compatible delta update were found in the selected package.\n\n"
    "The delta update is much faster (a few minutes) than the full update (which can take upwards of 20 "
    "minutes).\n\n"
    "Which would you like to use?");

QString full_update_duration(bool full_image) {
    return full_image ? QStringLiteral(" A full update can take upwards of 20 minutes.") : QString();
}

// Asked when the image installs the version the modem already runs, as the firmware panels ask
// for an image the device already runs; a full image takes long enough to say so.
QString same_version_question(const QString& version, bool full_image) {
    return QStringLiteral(
               "The binary provided for the modem (v%1) matches the firmware the modem already runs.%2 "
               "Do you want to continue?")
        .arg(version, full_update_duration(full_image));
}

// Asked when the image takes the modem back to an older version, as for device firmware.
QString older_version_question(const QString& version, const QString& running, bool full_image) {
    return QStringLiteral("Install the older modem firmware v%1 over %2?%3")
        .arg(version, running, full_update_duration(full_image));
}

// Why a file could not be inspected: its first line under the box's text, all of it behind
// the details when there is more.
BoxCause unreadable_cause(const QString& reason) {
    const QString first_line = reason.section(QLatin1Char('\n'), 0, 0);
    return {.informative = first_line, .details = first_line == reason ? QString() : reason};
}

}  // namespace

// Meant for log lines; None as tmpdir marks a selection made from a single file.
QString ModemFwSelection::describe() const {
    return QStringLiteral("ModemFwSelection(path=%1, type=%2, expected_version=%3, resolved_for_version=%4, tmpdir=%5)")
        .arg(tw::logging::repr(path), tw::logging::repr(to_string(kind)), tw::logging::repr_or_none(expected_version),
             tw::logging::repr_or_none(resolved_for_version),
             tmpdir.is_valid() ? tw::logging::repr(tmpdir.path()) : QStringLiteral("None"));
}

ModemFwFlow::ModemFwFlow(Context context, QObject* parent) : QObject(parent), _context(std::move(context)) {
    _update_why_no_update();
    _published = _page;
    _start_file_worker();
}

ModemFwFlow::~ModemFwFlow() = default;

void ModemFwFlow::set_device(Device device) { _device = std::move(device); }

void ModemFwFlow::_publish() {
    if (_page == _published) return;
    _published = _page;
    emit page_changed();
}

void ModemFwFlow::_start_file_worker() {
    // As a child of the flow, the worker is deleted along with it. Qt aborts the program when a
    // QThread object is deleted while its thread still runs, so shut_down belongs before the
    // flow's destruction.
    auto* worker = new ModemFwFileWorker(this);
    _file_worker = worker;
    connect(worker, &ModemFwFileWorker::file_info, this, &ModemFwFlow::_on_file_info);
    // The lambda carries its own worker pointer, which lets the handler tell the end of the
    // current worker from that of one already replaced.
    connect(worker, &QThread::finished, this, [this, worker] { _on_file_worker_finished(worker); });
    worker->start();
}

void ModemFwFlow::_on_file_worker_finished(ModemFwFileWorker* worker) {
    if (worker != _file_worker) return;
    worker_reboot_check(_logger, worker, [this] {
        _start_file_worker();
        // The request the dead worker held is lost: ask the new one.
        if (_named_path && !_selection) _file_worker->inspect_path(*_named_path);
    });
}

// Stops the worker first, then drops the selection, which also removes an unpacked package from
// the disk.
void ModemFwFlow::shut_down() {
    if (_file_worker) _file_worker->shutdown();
    _reset_selection();
}

// Used both when a selection is made and when it is compared later, so an unreported version looks
// the same on both sides.
std::optional<QString> ModemFwFlow::_current_modem_version_or_none() const {
    return update_checks::reported_or_none(_modem_fw_version.ver);
}

std::optional<QString> ModemFwFlow::_current_user_fw_version_or_none() const {
    return update_checks::reported_or_none(_context.user_fw_version());
}

// ---- Choosing the image ------------------------------------------------------------------

void ModemFwFlow::set_path(const QString& text) {
    if (text == _page.path) return;  // the view echoing the flow's own change
    _logger.debug(QStringLiteral("Modem firmware path changed: %1").arg(tw::logging::repr(text)));
    _page.path = text;
    const QString path = text.trimmed();
    if (path != _named_path) {  // else the same file: its selection (or its inspection) stands
        _reset_selection();
        _page.detected.clear();
        _update_why_no_update();
        if (!path.isEmpty()) {
            _named_path = path;
            _file_worker->inspect_path(path);
        }
    }
    _publish();
}

void ModemFwFlow::_on_file_info(const ModemFwFileInfo& info) {
    // The field names another file by now; a package unpacked for it goes with the result.
    if (info.path != _named_path || _selection) return;
    const std::optional<QString> current_version = _current_modem_version_or_none();
    switch (info.kind) {
        case ModemFwFileInfo::Kind::NotAFile:
            break;
        case ModemFwFileInfo::Kind::OtherExtension:
            _logger.debug(QStringLiteral("Ignoring modem firmware file with extension %1: %2")
                              .arg(tw::logging::repr(info.extension), info.path));
            break;
        case ModemFwFileInfo::Kind::Package:
            _resolve_zip(info, current_version);
            break;
        case ModemFwFileInfo::Kind::SingleImage:
            _resolve_single_file(info, current_version);
            break;
        case ModemFwFileInfo::Kind::Unreadable:
            _refuse_unreadable(info);
            break;
    }
    // Only a selection keeps the name: after a refusal any change of the text inspects again.
    if (!_selection && _named_path == info.path) _named_path.reset();
    _tell_incompatibility_now();
    _update_why_no_update();
    _publish();
}

// A file the device firmware cannot take is said when it is chosen, not only once Update is
// pressed (which refuses it again, with the same words).
void ModemFwFlow::_tell_incompatibility_now() {
    if (!_selection || _context.state() != UIState::ConnectedIdle) return;
    const std::optional<VersionTriple> supported =
        _device.supported_modem_version ? _device.supported_modem_version() : std::nullopt;
    const UserFwCompatibilityResult result = modem_fw_package::check_user_fw_compatibility(
        _selection->expected_version, _current_user_fw_version_or_none(), supported);
    if (result.status != UserFwCompatibilityStatus::Incompatible) return;
    _page.detected = _page.detected.isEmpty() ? result.message : _page.detected + QLatin1Char('\n') + result.message;
}

void ModemFwFlow::_refuse_unreadable(const ModemFwFileInfo& info) {
    QString reason;
    try {
        std::rethrow_exception(info.failure);
    } catch (const std::exception& e) {
        _logger.exception(QStringLiteral("Failed to inspect modem firmware file: %1").arg(info.path), e);
        reason = QString::fromUtf8(e.what());
    } catch (...) {
        _logger.error(QStringLiteral("Failed to inspect modem firmware file: %1").arg(info.path));
    }
    display_error(_context.dialog_parent,
                  QStringLiteral("Could not read the selected modem firmware file:\n%1").arg(info.path),
                  unreadable_cause(reason));
}

void ModemFwFlow::_resolve_zip(const ModemFwFileInfo& info, const std::optional<QString>& current_version) {
    ModemFwZipContents& contents = *info.package;
    const ModemFwResolution resolution = modem_fw_package::resolve(contents.candidates, current_version);
    _logger.debug(QStringLiteral("Modem firmware zip resolution: status=%1 current_version=%2")
                      .arg(to_string(resolution.status), tw::logging::repr_or_none(current_version)));

    switch (resolution.status) {
        case ModemFwResolutionStatus::Failed:
            contents.temp_dir.cleanup();
            _logger.warning(QStringLiteral("Modem firmware zip resolution failed: %1").arg(resolution.message));
            display_error(_context.dialog_parent, resolution.message);
            return;
        case ModemFwResolutionStatus::Auto:
            _apply_candidate(*resolution.candidate, current_version, std::move(contents.temp_dir), resolution.message);
            return;
        case ModemFwResolutionStatus::Prompt: {
            const ModemFwCandidate& full = *resolution.prompt_full;
            const ModemFwCandidate& delta = *resolution.prompt_delta;
            const QString delta_option = QStringLiteral("Delta update (%1) - faster").arg(version_range(delta));
            const QString full_option = full_update_text(full);
            const std::optional<QString> choice =
                display_choice(_context.dialog_parent, CHOICE_TEXT, {delta_option, full_option},
                               QStringLiteral("Select Modem Update Type"));
            if (info.path != _named_path) {
                // The field changed while the box was open.
                contents.temp_dir.cleanup();
                return;
            }
            if (choice == delta_option) {
                _apply_candidate(delta, current_version, std::move(contents.temp_dir));
            } else if (choice == full_option) {
                _apply_candidate(full, current_version, std::move(contents.temp_dir));
            } else {
                _logger.debug(QStringLiteral("User cancelled modem firmware update type selection"));
                contents.temp_dir.cleanup();
            }
            return;
        }
    }
}

void ModemFwFlow::_resolve_single_file(const ModemFwFileInfo& info, const std::optional<QString>& current_version) {
    if (!info.image) {
        _logger.warning(QStringLiteral("Selected file is not a recognised modem firmware image: %1").arg(info.path));
        display_error(_context.dialog_parent, update_checks::UNRECOGNISED_DELTA_IMAGE_TEXT);
        return;
    }
    const ModemFwCandidate& candidate = *info.image;
    if (const std::optional<QString> refusal = update_checks::single_modem_image_refusal(candidate, current_version)) {
        _logger.warning(
            QStringLiteral("Rejecting incompatible delta update: expects v%1, device reports %2")
                .arg(candidate.from_version.value_or(QString()), current_version.value_or(QStringLiteral("None"))));
        display_error(_context.dialog_parent, *refusal);
        return;
    }
    // A full image is accepted whatever the device runs.
    _apply_candidate(candidate, current_version, ModemFwTempDir());
}

void ModemFwFlow::_apply_candidate(const ModemFwCandidate& candidate, const std::optional<QString>& current_version,
                                   ModemFwTempDir tmpdir, const QString& note) {
    _selection = ModemFwSelection{.path = candidate.path,
                                  .kind = candidate.type,
                                  .expected_version = candidate.to_version,
                                  .resolved_for_version = current_version,
                                  .tmpdir = std::move(tmpdir)};
    QString detected = candidate.type == ModemFwKind::Delta
                           ? QStringLiteral("Detected: Delta update (%1)").arg(version_range(candidate))
                           : QStringLiteral("Detected: ") + full_update_text(candidate);
    if (!note.isEmpty()) detected += QLatin1Char('\n') + note;
    _page.detected = detected;
    _logger.info(QStringLiteral("Modem firmware selection resolved: %1").arg(_selection->describe()));
}

// ---- The selection's life ----------------------------------------------------------------

void ModemFwFlow::_cleanup_tmpdir() {
    if (!_selection || !_selection->tmpdir.is_valid()) return;
    const QString dir = _selection->tmpdir.path();
    _logger.debug(QStringLiteral("Cleaning up modem firmware temp dir: %1").arg(dir));
    _selection->tmpdir.cleanup();
    if (QFileInfo::exists(dir))
        _logger.error(
            QStringLiteral("Failed to clean up modem firmware temp directory\n%1 could not be removed").arg(dir));
}

// The name goes together with the selection; if it stayed, _on_path_changed would take the same
// path for one already handled and skip the inspection. The cleanup comes first because it needs
// the selection.
void ModemFwFlow::_reset_selection() {
    _cleanup_tmpdir();
    _selection.reset();
    _named_path.reset();
}

void ModemFwFlow::_update_why_no_update() {
    QString why_not = why_not_idle(_context.state());
    if (why_not.isEmpty() && !_selection) why_not = QStringLiteral("No usable modem firmware file chosen");
    _page.why_no_update = why_not;
}

void ModemFwFlow::refresh_display() {
    _page.current_version = _modem_fw_version.ver;
    const std::optional<UIState> state = _context.state();
    _page.can_choose_file = state == UIState::Disconnected || state == UIState::ConnectedIdle;

    const std::optional<QString> current = _current_modem_version_or_none();
    if (_selection && _selection->resolved_for_version != current) {
        _logger.debug(
            QStringLiteral("Modem firmware version changed from %1 to %2; discarding the selection")
                .arg(tw::logging::repr_or_none(_selection->resolved_for_version), tw::logging::repr_or_none(current)));
        _reset_selection();
        _page.detected = QStringLiteral(
            "Modem firmware version changed - please reselect the update file to confirm compatibility.");
    }
    _update_why_no_update();
    _publish();
}

// ---- Starting and ending the update ------------------------------------------------------

void ModemFwFlow::program_clicked() {
    if (!_selection) {
        display_error(_context.dialog_parent, QStringLiteral("No modem firmware selected!"));
        return;
    }
    // Copies: the questions below run event loops in which reports may discard the selection.
    const QString path = _selection->path;
    const ModemFwKind kind = _selection->kind;
    const std::optional<QString> expected_version = _selection->expected_version;

    const std::optional<QString> user_fw_version = _current_user_fw_version_or_none();
    const std::optional<VersionTriple> supported =
        _device.supported_modem_version ? _device.supported_modem_version() : std::nullopt;
    const UserFwCompatibilityResult result =
        modem_fw_package::check_user_fw_compatibility(expected_version, user_fw_version, supported);
    _logger.debug(QStringLiteral("Modem firmware compatibility: modem_to_version=%1 user_fw_version=%2 "
                                 "supported_modem_fw_version=%3 -> %4")
                      .arg(tw::logging::repr_or_none(expected_version), tw::logging::repr_or_none(user_fw_version),
                           update_checks::describe_triple(supported), to_string(result.status)));

    if (result.status == UserFwCompatibilityStatus::Incompatible) {
        _logger.warning(QStringLiteral("Rejecting modem firmware update: %1").arg(result.message));
        display_error(_context.dialog_parent, result.message);
        return;
    }
    if (!_confirm_version(path, kind, expected_version)) return;
    if (result.status == UserFwCompatibilityStatus::Untested) {
        const bool accepted =
            display_ok_cancel(_context.dialog_parent, result.message, QStringLiteral("Untested Modem Firmware"),
                              QMessageBox::Cancel);  // a risk: Enter declines
        _logger.debug(accepted ? QStringLiteral("User accepted the untested modem firmware")
                               : QStringLiteral("User declined the untested modem firmware"));
        if (!accepted || !_selection_still_stands(path)) return;
    }
    _logger.info(QStringLiteral("Starting modem firmware update: type=%1 path=%2 expected_version=%3")
                     .arg(tw::logging::repr(to_string(kind)), tw::logging::repr(path),
                          tw::logging::repr_or_none(expected_version)));
    // Refused only between a dead device manager and its replacement.
    if (!_device.start_update || !_device.start_update(path, kind, expected_version)) {
        _logger.warning(QStringLiteral("No device manager took the modem firmware update"));
        return;
    }
    _update_in_progress = true;
    // The request is queued: the device manager's reports reach this thread only after this.
    emit update_starting(path, kind, expected_version);
}

bool ModemFwFlow::_confirm_version(const QString& path, ModemFwKind kind,
                                   const std::optional<QString>& expected_version) {
    const std::optional<QString> running = _current_modem_version_or_none();
    const bool full_image = kind == ModemFwKind::Full;
    // Both take long or go back: Enter declines.
    if (modem_fw_package::versions_equal(expected_version, running)) {
        const bool accepted =
            display_ok_cancel(_context.dialog_parent, same_version_question(*expected_version, full_image),
                              QStringLiteral("Confirm"), QMessageBox::Cancel);
        _logger.debug(accepted ? QStringLiteral("User chose to install the modem firmware the modem already runs")
                               : QStringLiteral("User declined to install the modem firmware the modem already runs"));
        return accepted && _selection_still_stands(path);
    }
    if (update_checks::is_older_modem_firmware(expected_version, running)) {
        const bool accepted =
            display_ok_cancel(_context.dialog_parent, older_version_question(*expected_version, *running, full_image),
                              QStringLiteral("Older Modem Firmware"), QMessageBox::Cancel);
        _logger.debug(accepted ? QStringLiteral("User chose to install the older modem firmware")
                               : QStringLiteral("User declined to install the older modem firmware"));
        return accepted && _selection_still_stands(path);
    }
    return true;
}

// A question runs an event loop in which reports may discard the selection or end the connection.
bool ModemFwFlow::_selection_still_stands(const QString& path) const {
    if (_selection && _selection->path == path && _context.state() == UIState::ConnectedIdle) return true;
    _logger.warning(
        QStringLiteral("Modem firmware selection or connection changed while asking; "
                       "not starting the update"));
    return false;
}

void ModemFwFlow::finish_update_if_active() {
    if (!_update_in_progress) return;
    _logger.debug(QStringLiteral("Modem firmware update finished; clearing selection and temp files"));
    _update_in_progress = false;
    _reset_selection();
    set_path(QString());  // empties the label and disables the button
    _page.detected.clear();
    _update_why_no_update();
    _publish();
}
