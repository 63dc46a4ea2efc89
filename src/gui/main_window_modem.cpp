// MainWindow: the modem firmware flow. The user names a package (.zip) or a single image
// (.cbor full, .bin delta); the window inspects it at once, settles on one image (asking when a
// package offers a full and a matching delta image) and keeps that as the selection, tied to the
// modem version the device reported at the time. "Update Modem" checks the selection against the
// device firmware and hands it to the device manager.
#include "gui/main_window.h"

#include "device/update_checks.h"
#include "device/workers/device_mgr_worker.h"
#include "gui/common_dialogs.h"
#include "ui_main_window.h"

#include <QFileInfo>
#include <QStringList>

namespace {

// U+2192 is the rightwards arrow that version_range puts between the two versions.
const QChar ARROW(0x2192);

// A delta from 2.0.1 to 2.0.2 gives "2.0.1 → 2.0.2". A missing version becomes empty text, which
// leaves that side of the arrow blank. All three values go into one arg call, so a percent sign in
// a version is not taken for a placeholder.
QString version_range(const ModemFwCandidate& delta) {
    return QStringLiteral("%1 %2 %3")
        .arg(delta.from_version.value_or(QString()), ARROW, delta.to_version.value_or(QString()));
}

// Gives "Full update (v2.0.2)", or just "Full update" when the image names no version. The text
// serves both as an option in the choice box and as part of the detected label.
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

}  // namespace

// For the log only. A selection made from a single file owns no temp dir and shows None there.
QString ModemFwSelection::describe() const {
    return QStringLiteral("ModemFwSelection(path=%1, type=%2, expected_version=%3, resolved_for_version=%4, tmpdir=%5)")
        .arg(tw::logging::repr(path), tw::logging::repr(to_string(kind)), tw::logging::repr_or_none(expected_version),
             tw::logging::repr_or_none(resolved_for_version),
             tmpdir.is_valid() ? tw::logging::repr(tmpdir.path()) : QStringLiteral("None"));
}

// Clears the state first, then wires the widgets. Call it once per window: a second call would add
// second connections, and one click would then run its handler twice.
void MainWindow::init_modem_fw_update() {
    modem_fw_version = ModemFwVersion{};
    _modem_fw_selection.reset();
    _modem_fw_update_in_progress = false;
    connect(_ui->programModemFirmwareButton, &QPushButton::clicked, this, &MainWindow::program_modem_fw_clicked);
    connect(_ui->browseModemFirmwareButton, &QPushButton::clicked, this, [this] {
        _find_file(QStringLiteral("Open Modem Firmware (.zip, .cbor or .bin)"), _ui->lineEditModemFirmware,
                   QStringLiteral("Modem Firmware (*.zip *.cbor *.bin);;All Files (*.*)"));
    });
    connect(_ui->lineEditModemFirmware, &QLineEdit::textChanged, this, &MainWindow::_on_modem_fw_path_changed);
    _ui->labelModemUpdateDetected->clear();
}

// The same conversion feeds resolved_for_version and the later comparison in
// refresh_modem_update_display, so both sides treat an unreported version alike.
std::optional<QString> MainWindow::_current_modem_version_or_none() const {
    return update_checks::reported_or_none(modem_fw_version.ver);
}

std::optional<QString> MainWindow::_current_user_fw_version_or_none() const {
    return update_checks::reported_or_none(fw_update_data.value(UpdateableFw::USER_FW).ver);
}

// ---- Choosing the image ------------------------------------------------------------------

void MainWindow::_on_modem_fw_path_changed(const QString& path_str) {
    logger.debug(QStringLiteral("Modem firmware path changed: %1").arg(tw::logging::repr(path_str)));
    // Runs on every change of the text, so on each keystroke too. Dropping the old selection
    // first, with its temp dir, means that no exit below can leave an image selected that belongs
    // to an earlier path.
    _reset_modem_fw_selection();
    _ui->labelModemUpdateDetected->clear();

    const QString path = path_str.trimmed();
    // A half-typed path is normal here, so it turns the button off without opening an error box.
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        _enable_update_modem_button();
        return;
    }
    // suffix() takes what follows the last dot, so "mfw.v2.ZIP" becomes "zip".
    const QString extension = QFileInfo(path).suffix().toLower();
    // Read once and passed down, so the image is judged and recorded against the same version. If
    // a new report arrives while the choice box is open, the recorded version no longer matches
    // and the next refresh discards the selection.
    const std::optional<QString> current_version = _current_modem_version_or_none();
    try {
        if (extension == QLatin1String("zip")) {
            _resolve_modem_fw_zip(path, current_version);
        } else if (extension == QLatin1String("cbor") || extension == QLatin1String("bin")) {
            _resolve_modem_fw_single_file(path, current_version);
        } else {
            logger.debug(QStringLiteral("Ignoring modem firmware file with extension %1: %2")
                             .arg(tw::logging::repr(extension), path));
        }
    } catch (const std::exception& e) {
        // A package unpacked before the failure goes with its handle, so nothing is left behind.
        logger.exception(QStringLiteral("Failed to inspect modem firmware file: %1").arg(path), e);
        display_error(this, QStringLiteral("Could not read the selected modem firmware file:\n%1").arg(path));
        _reset_modem_fw_selection();
    }
    // Reached after a success, a refusal, a cancelled choice and an exception alike; the button
    // depends only on what selection is left.
    _enable_update_modem_button();
}

// The contents own the directory the package was unpacked into. Each way out either moves that
// ownership into the selection or cleans the directory up.
void MainWindow::_resolve_modem_fw_zip(const QString& path, const std::optional<QString>& current_version) {
    ModemFwZipContents contents = modem_fw_package::inspect_zip(path);
    const ModemFwResolution resolution = modem_fw_package::resolve(contents.candidates, current_version);
    logger.debug(QStringLiteral("Modem firmware zip resolution: status=%1 current_version=%2")
                     .arg(to_string(resolution.status), tw::logging::repr_or_none(current_version)));

    switch (resolution.status) {
        // The directory goes before the box opens, so it does not linger while the user reads the
        // message.
        case ModemFwResolutionStatus::FAILED:
            contents.temp_dir.cleanup();
            logger.warning(QStringLiteral("Modem firmware zip resolution failed: %1").arg(resolution.message));
            display_error(this, resolution.message);
            return;
        // The candidate is dereferenced unchecked, so this status must come with one. The message
        // becomes a second line in the detected label.
        case ModemFwResolutionStatus::AUTO:
            _apply_modem_fw_candidate(*resolution.candidate, current_version, std::move(contents.temp_dir),
                                      resolution.message);
            return;
        // Needs both images set. They are references into the resolution, which outlives the box.
        case ModemFwResolutionStatus::PROMPT: {
            const ModemFwCandidate& full = *resolution.prompt_full;
            const ModemFwCandidate& delta = *resolution.prompt_delta;
            const QString delta_option = QStringLiteral("Delta update (%1) - faster").arg(version_range(delta));
            const QString full_option = full_update_text(full);
            const std::optional<QString> choice = display_choice(this, CHOICE_TEXT, {delta_option, full_option},
                                                                 QStringLiteral("Select Modem Update Type"));
            // The answer is matched by its text. The two options cannot coincide, as one starts
            // with "Delta" and the other with "Full". A closed box gives no value, which equals
            // neither and falls through to the cleanup.
            if (choice == delta_option) {
                _apply_modem_fw_candidate(delta, current_version, std::move(contents.temp_dir));
            } else if (choice == full_option) {
                _apply_modem_fw_candidate(full, current_version, std::move(contents.temp_dir));
            } else {
                logger.debug(QStringLiteral("User cancelled modem firmware update type selection"));
                contents.temp_dir.cleanup();
            }
            return;
        }
    }
}

// The user's own file is used where it lies, so the selection gets an empty temp dir handle and
// resetting it later deletes nothing.
void MainWindow::_resolve_modem_fw_single_file(const QString& path, const std::optional<QString>& current_version) {
    const std::optional<ModemFwCandidate> candidate = modem_fw_package::inspect_single_file(path);
    if (!candidate) {
        logger.warning(QStringLiteral("Selected file is not a recognised modem firmware image: %1").arg(path));
        display_error(this, update_checks::UNRECOGNISED_DELTA_IMAGE_TEXT);
        return;
    }
    // The optional holds the reason for refusing; an empty one lets the image through. For a delta
    // from 2.0.1 on a device reporting 2.0.2, the log names both versions.
    if (const std::optional<QString> refusal = update_checks::single_modem_image_refusal(*candidate, current_version)) {
        logger.warning(
            QStringLiteral("Rejecting incompatible delta update: expects v%1, device reports %2")
                .arg(candidate->from_version.value_or(QString()), current_version.value_or(QStringLiteral("None"))));
        display_error(this, *refusal);
        return;
    }
    // A full image is accepted whatever the device runs.
    _apply_modem_fw_candidate(*candidate, current_version, ModemFwTempDir());
}

// Takes the temp dir by value: the caller gives it up, and from here it lives exactly as long as
// the selection. current_version must be the one the image was resolved against, not a fresh
// reading.
void MainWindow::_apply_modem_fw_candidate(const ModemFwCandidate& candidate,
                                           const std::optional<QString>& current_version, ModemFwTempDir tmpdir,
                                           const QString& note) {
    // The values are matched by position. The target version and the device's version are both
    // optional strings, so swapping them would still compile.
    _modem_fw_selection =
        ModemFwSelection{candidate.path, candidate.type, candidate.to_version, current_version, std::move(tmpdir)};
    // Gives "Detected: Delta update (2.0.1 → 2.0.2)" or "Detected: Full update (v2.0.2)". The plus
    // binds tighter than the conditional, so each branch has to carry its own prefix.
    QString detected = candidate.type == ModemFwKind::DELTA
                           ? QStringLiteral("Detected: Delta update (%1)").arg(version_range(candidate))
                           : QStringLiteral("Detected: ") + full_update_text(candidate);
    if (!note.isEmpty()) detected += QLatin1Char('\n') + note;
    _ui->labelModemUpdateDetected->setText(detected);
    logger.info(QStringLiteral("Modem firmware selection resolved: %1").arg(_modem_fw_selection->describe()));
}

// ---- The selection's life ----------------------------------------------------------------

void MainWindow::_cleanup_modem_fw_tmpdir() {
    // Nothing to do without a selection, or for a single file, whose handle is not valid.
    if (!_modem_fw_selection || !_modem_fw_selection->tmpdir.is_valid()) return;
    // Read before the cleanup, because the check and the error text below still need it
    // afterwards.
    const QString dir = _modem_fw_selection->tmpdir.path();
    logger.debug(QStringLiteral("Cleaning up modem firmware temp dir: %1").arg(dir));
    _modem_fw_selection->tmpdir.cleanup();
    // Looks on the disk to see whether the removal worked. A leftover directory is only logged, so
    // the reset that called this goes on.
    if (QFileInfo::exists(dir))
        logger.error(
            QStringLiteral("Failed to clean up modem firmware temp directory\n%1 could not be removed").arg(dir));
}

// The cleanup has to come first, as it finds the directory through the selection.
void MainWindow::_reset_modem_fw_selection() {
    _cleanup_modem_fw_tmpdir();
    _modem_fw_selection.reset();
}

void MainWindow::_enable_update_modem_button() {
    // Needs both a selection and an idle connection, so it has to be called again after either one
    // changes.
    _ui->programModemFirmwareButton->setEnabled(_modem_fw_selection.has_value() && _state == CONNECTED_IDLE);
}

// Call it after a change of state or of the reported modem version; it brings the field, the label
// and the button into line with both.
void MainWindow::refresh_modem_update_display() {
    _ui->currentModemVer->setText(modem_fw_version.ver);
    // A file may be chosen while disconnected, but not while an operation runs.
    const bool can_edit = _state == DISCONNECTED || _state == CONNECTED_IDLE;
    _ui->lineEditModemFirmware->setEnabled(can_edit);
    _ui->browseModemFirmwareButton->setEnabled(can_edit);

    const std::optional<QString> current = _current_modem_version_or_none();
    // A selection made while no version was known holds none, so the first report, say 2.0.2,
    // differs from it and discards it. Two missing versions compare equal and keep it.
    if (_modem_fw_selection && _modem_fw_selection->resolved_for_version != current) {
        logger.debug(QStringLiteral("Modem firmware version changed from %1 to %2; discarding the selection")
                         .arg(tw::logging::repr_or_none(_modem_fw_selection->resolved_for_version),
                              tw::logging::repr_or_none(current)));
        // Only the selection goes; the path stays in the field. The notice is set after the reset
        // and tells the user why the button is off.
        _reset_modem_fw_selection();
        _ui->labelModemUpdateDetected->setText(QStringLiteral(
            "Modem firmware version changed - please reselect the update file to confirm compatibility."));
    }
    _enable_update_modem_button();
}

// ---- Starting and ending the update ------------------------------------------------------

void MainWindow::program_modem_fw_clicked() {
    if (!_modem_fw_selection) {
        display_error(this, QStringLiteral("No modem firmware selected!"));
        return;
    }
    // Copies: the question below runs an event loop in which reports may discard the selection.
    const QString path = _modem_fw_selection->path;
    const ModemFwKind kind = _modem_fw_selection->kind;
    const std::optional<QString> expected_version = _modem_fw_selection->expected_version;

    // The check takes three versions: the one the image installs, the user firmware's and the one
    // the device manager supports. Without a worker the last is none.
    const std::optional<QString> user_fw_version = _current_user_fw_version_or_none();
    const std::optional<VersionTriple> supported =
        device_mgr_worker ? update_checks::to_version_triple(device_mgr_worker->get_supported_modem_fw_version())
                          : std::nullopt;
    const UserFwCompatibilityResult result =
        modem_fw_package::check_user_fw_compatibility(expected_version, user_fw_version, supported);
    logger.debug(QStringLiteral("Modem firmware compatibility: modem_to_version=%1 user_fw_version=%2 "
                                "supported_modem_fw_version=%3 -> %4")
                     .arg(tw::logging::repr_or_none(expected_version), tw::logging::repr_or_none(user_fw_version),
                          update_checks::describe_triple(supported), to_string(result.status)));

    // An incompatible image stops here and an untested one needs consent. OK and UNKNOWN both go
    // on without a question.
    switch (result.status) {
        case UserFwCompatibilityStatus::INCOMPATIBLE:
            logger.warning(QStringLiteral("Rejecting modem firmware update: %1").arg(result.message));
            display_error(this, result.message);
            return;
        case UserFwCompatibilityStatus::UNTESTED: {
            const bool accepted = display_ok_cancel(this, result.message, QStringLiteral("Untested Modem Firmware"),
                                                    QMessageBox::Cancel);  // a risk: Enter declines
            logger.debug(accepted ? QStringLiteral("User accepted the untested modem firmware")
                                  : QStringLiteral("User declined the untested modem firmware"));
            if (!accepted) return;
            // The answer may come after the selection was discarded or the device went away.
            if (!_modem_fw_selection || _modem_fw_selection->path != path || _state != CONNECTED_IDLE) {
                logger.warning(
                    QStringLiteral("Modem firmware selection or connection changed while asking; "
                                   "not starting the update"));
                return;
            }
            break;
        }
        case UserFwCompatibilityStatus::OK:
        case UserFwCompatibilityStatus::UNKNOWN:
            break;
    }

    logger.info(QStringLiteral("Starting modem firmware update: type=%1 path=%2 expected_version=%3")
                    .arg(tw::logging::repr(to_string(kind)), tw::logging::repr(path),
                         tw::logging::repr_or_none(expected_version)));
    // The window becomes busy and the flag is set before the worker gets the job, so a report of
    // its end finds both in place.
    update_ui_state(WORKING);
    _modem_fw_update_in_progress = true;
    device_mgr_worker->modem_fw_update(path, kind, expected_version);
    create_progress_dialog(QString());
}

// The device manager runs network info updates as well. The flag keeps the end of one of those
// from throwing away a modem image the user has chosen.
void MainWindow::_finish_modem_fw_update_if_active() {
    if (!_modem_fw_update_in_progress) return;
    logger.debug(QStringLiteral("Modem firmware update finished; clearing selection and temp files"));
    _modem_fw_update_in_progress = false;
    // The temp dir may go only now, since the worker was given a path and not the files
    // themselves.
    _reset_modem_fw_selection();
    _ui->lineEditModemFirmware->clear();  // its change handler empties the label and the button
    // Clearing a field that is already empty emits no change signal, so the label and the button
    // are also set here directly.
    _ui->labelModemUpdateDetected->clear();
    _enable_update_modem_button();
}
