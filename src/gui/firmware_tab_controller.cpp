#include "gui/firmware_tab_controller.h"

#include "device/operations/firmware_version.h"
#include "gui/common_dialogs.h"
#include "gui/gui_defaults.h"

#include <QDesktopServices>
#include <QSettings>
#include <QStringList>

namespace {

// How a completion text ends when the device reports another version than the one expected.
const QString VERSION_MISMATCH_MARK = QStringLiteral("please verify)");

}  // namespace

FirmwareTabController::FirmwareTabController(Context context, QObject* parent)
    : QObject(parent), _context(std::move(context)) {
    for (UpdateableFw fw : FirmwareTabModel::images()) {
        _model.set_device_firmware(fw, FwInfo{});
        _page.current[fw] = {};
    }
}

FirmwareTabController::~FirmwareTabController() = default;

void FirmwareTabController::set_choice(UpdateableFw fw, const FirmwareTabModel::Choice& choice) {
    _model.set_choice(fw, choice);
    _publish();
}

void FirmwareTabController::show_device_firmware() {
    for (UpdateableFw fw : FirmwareTabModel::images()) {
        const FwInfo shown = _model.device_firmware(fw);
        _page.current[fw] = {.version = shown.ver, .hash = shown.sha_hash};
        tw::logging::print_stdout(QStringLiteral("!! firmware update version %1 -> %2").arg(int(fw)).arg(shown.ver));
    }
    _publish();
}

void FirmwareTabController::refresh_display() {
    const std::optional<UIState> state = _context.state ? _context.state() : std::nullopt;
    // The records stay: the next connection's reports replace them, and what it does not report
    // shows as it was.
    if (state == UIState::Disconnected)
        for (UpdateableFw fw : FirmwareTabModel::images()) _page.current[fw] = {};
    _page.can_edit_files = state == UIState::Disconnected || state == UIState::ConnectedIdle;
    _publish();
}

void FirmwareTabController::_publish() {
    _page.why_no_program = _model.why_program_blocked(_context.state ? _context.state() : std::nullopt);
    if (_published == _page) return;
    _published = _page;
    emit page_changed();
}

bool FirmwareTabController::_confirm_images() {
    const QList<UpdateableFw> matching = _model.same_as_device();
    if (!matching.isEmpty()) {
        QStringList names;
        for (UpdateableFw fw : matching) names.append(FirmwareTabModel::display_name(fw));
        const QString question = QStringLiteral(
                                     "The binary provided for %1 matches the current device. "
                                     "Do you want to continue?")
                                     .arg(names.join(QStringLiteral(" and ")));
        if (!display_ok_cancel(_context.dialog_parent, question, QStringLiteral("Confirm"))) return false;
    }
    // Going back is sometimes wanted, never by a slip: Cancel is the default.
    for (UpdateableFw fw : _model.older_than_device()) {
        const QString question =
            QStringLiteral("Install the older firmware %1 over %2?")
                .arg(_model.choice(fw).version->to_display(), display_version(_model.device_firmware(fw).ver));
        if (!display_ok_cancel(_context.dialog_parent, question,
                               QStringLiteral("Older %1").arg(FirmwareTabModel::display_name(fw)), QMessageBox::Cancel))
            return false;
    }
    return true;
}

std::optional<QString> FirmwareTabController::_chosen_path(UpdateableFw fw) const {
    const FirmwareTabModel::Choice chosen = _model.choice(fw);
    if (!chosen.ticked) return std::nullopt;
    return chosen.path;
}

void FirmwareTabController::program_clicked() {
    if (!_confirm_images()) return;
    const std::optional<QString> path_user_app = _chosen_path(UpdateableFw::UserFw);
    const std::optional<QString> path_ble = _chosen_path(UpdateableFw::BleFw);
    if (!path_user_app && !path_ble) {
        display_error(_context.dialog_parent, QStringLiteral("No update selected!"));
        return;
    }
    // Refused only between a dead device manager and its replacement.
    if (!_device.start_update || !_device.start_update(path_user_app, path_ble)) {
        _logger.warning(QStringLiteral("No device manager took the firmware update"));
        return;
    }
    QList<UpdateSummary::Component> updated;
    for (const auto& [fw, path] :
         {std::pair{UpdateableFw::UserFw, path_user_app}, std::pair{UpdateableFw::BleFw, path_ble}})
        if (path && !path->isEmpty())
            updated.append({fw_label(fw), [this, fw = fw] { return display_version(_model.device_firmware(fw).ver); }});
    _summary.begin(updated);
    // The request is queued: the device manager's reports reach this thread only after this.
    emit update_starting(path_user_app, path_ble);
}

void FirmwareTabController::update_complete(const QString& status_msg) {
    _logger.info(status_msg);
    emit update_ended(UpdateOutcome::Completed, QString());
    // Read now: the new versions were reported before the end. They are in plain sight, under the text.
    const BoxCause changes{.informative = _summary.finish(), .details = {}};
    // The update went through, but the device names another version than the image's.
    if (status_msg.contains(VERSION_MISMATCH_MARK))
        display_message(_context.dialog_parent, QMessageBox::Warning, QStringLiteral("Warning"), status_msg, changes);
    else display_info(_context.dialog_parent, status_msg, changes);
}

void FirmwareTabController::update_failed(const QString& status_msg, const QString& cause) {
    _logger.info(status_msg);
    _summary.cancel();
    emit update_ended(UpdateOutcome::Failed,
                      cause.isEmpty() ? status_msg : QStringLiteral("%1 (%2)").arg(status_msg, cause));
    display_error(_context.dialog_parent, status_msg, {.informative = {}, .details = cause});
}

void FirmwareTabController::update_stopped(const QString& status_msg) {
    _summary.cancel();
    _logger.info(status_msg);
    emit update_ended(UpdateOutcome::Stopped, status_msg);
    display_info(_context.dialog_parent, status_msg);
}

QUrl FirmwareTabController::firmware_download_url() const {
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope, SETTINGS_ORG, SETTINGS_APP);
    const QUrl url(settings.value(FIRMWARE_DOWNLOAD_URL_KEY, DEFAULT_FIRMWARE_DOWNLOAD_URL).toString());
    // The address comes from the settings store: only a web page is handed to the system.
    if (url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))) return url;
    _logger.warning(QStringLiteral("Ignoring firmware download address %1: not a web address; using %2")
                        .arg(tw::logging::repr(url.toString()), DEFAULT_FIRMWARE_DOWNLOAD_URL));
    return QUrl(DEFAULT_FIRMWARE_DOWNLOAD_URL);
}

void FirmwareTabController::download_binaries_clicked() {
    const QUrl url = firmware_download_url();
    _logger.info(QStringLiteral("Opening firmware download page %1").arg(url.toString()));
    if (QDesktopServices::openUrl(url)) return;
    _logger.warning(QStringLiteral("Could not open %1").arg(url.toString()));
    // Without a browser the click must still lead somewhere: the address, to copy elsewhere.
    display_copyable(_context.dialog_parent, QStringLiteral("Download Firmware"),
                     QStringLiteral("The web browser could not be opened. The firmware download page is:"),
                     url.toString());
}
