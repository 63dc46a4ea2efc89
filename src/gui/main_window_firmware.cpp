// MainWindow: the device and BLE firmware update flow, and the end reports of every device update.
#include "gui/main_window.h"

#include "device/operations/update_checks.h"
#include "device/workers/device_mgr_worker.h"
#include "gui/common_dialogs.h"
#include "gui/gui_defaults.h"
#include "gui/history_recording.h"
#include "gui/modem_fw_flow.h"
#include "gui/progress_dialog.h"
#include "ui_main_window.h"

#include <QDesktopServices>
#include <QSettings>
#include <QStringList>

namespace {

const QList<UpdateableFw>& IMAGE_ORDER = FirmwareTabModel::images();

// How a completion text ends when the device reports another version than the one expected.
const QString VERSION_MISMATCH_MARK = QStringLiteral("please verify)");

}  // namespace

void MainWindow::_bind_firmware_choices() {
    for (UpdateableFw fw : IMAGE_ORDER) {
        const FirmwareInputPanel* panel = fw_input_panel(fw);
        FirmwareTabModel::Choice choice = _firmware_tab.choice(fw);
        choice.ticked = panel->isChecked();
        choice.version = panel->imageVersionNew();
        choice.hash = panel->hashNew();
        choice.problem = panel->fileProblem();
        _firmware_tab.set_choice(fw, choice);
    }
}

void MainWindow::init_fw_update() {
    for (UpdateableFw fw : IMAGE_ORDER) {
        _firmware_tab.set_device_firmware(fw, FwInfo{});
        _firmware_tab.set_choice(fw, {});
    }
    _ui->fwInputUserApp->setTitle(QStringLiteral("Device Firmware"));
    _ui->fwInputUserApp->setLastBrowsedPath(_last_browsed_path);
    _ui->fwInputBLE->setTitle(QStringLiteral("BLE Firmware"));
    _ui->fwInputBLE->setLastBrowsedPath(_last_browsed_path);
}

FirmwareInputPanel* MainWindow::fw_input_panel(UpdateableFw img) const {
    return img == UpdateableFw::UserFw ? _ui->fwInputUserApp : _ui->fwInputBLE;
}

std::optional<bool> MainWindow::fw_input_for_each(const PanelOp& op, const PanelCombine& combine_fn,
                                                  bool strip_none_fields_before_combine) {
    QList<std::optional<bool>> results;
    for (UpdateableFw fw : IMAGE_ORDER) results.append(op(fw, fw_input_panel(fw)));
    if (strip_none_fields_before_combine)
        results.removeIf([](const std::optional<bool>& result) { return !result.has_value(); });
    if (combine_fn) return combine_fn(results);
    return std::nullopt;
}

void MainWindow::program_clicked() {
    _bind_firmware_choices();
    const QList<UpdateableFw> matching = _firmware_tab.same_as_device();
    if (!matching.isEmpty()) {
        QStringList names;
        for (UpdateableFw fw : matching) names.append(FirmwareTabModel::display_name(fw));
        const QString question = QStringLiteral(
                                     "The binary provided for %1 matches the current device. "
                                     "Do you want to continue?")
                                     .arg(names.join(QStringLiteral(" and ")));
        if (!display_ok_cancel(this, question, QStringLiteral("Confirm"))) return;
    }
    // Going back is sometimes wanted, never by a slip: Cancel is the default.
    for (UpdateableFw fw : _firmware_tab.older_than_device()) {
        const QString question = QStringLiteral("Install the older firmware %1 over %2?")
                                     .arg(_firmware_tab.choice(fw).version->to_display(),
                                          display_version(_firmware_tab.device_firmware(fw).ver));
        if (!display_ok_cancel(this, question, QStringLiteral("Older %1").arg(FirmwareTabModel::display_name(fw)),
                               QMessageBox::Cancel))
            return;
    }

    const auto chosen_path = [this](UpdateableFw fw) -> std::optional<QString> {
        FirmwareInputPanel* panel = fw_input_panel(fw);
        if (!panel->isChecked()) return std::nullopt;
        return panel->newFwPath();
    };
    const std::optional<QString> path_user_app = chosen_path(UpdateableFw::UserFw);
    const std::optional<QString> path_ble = chosen_path(UpdateableFw::BleFw);
    if (!path_user_app && !path_ble) {
        display_error(this, QStringLiteral("No update selected!"));
        return;
    }
    QList<UpdateSummary::Component> updated;
    for (const auto& [fw, path] :
         {std::pair{UpdateableFw::UserFw, path_user_app}, std::pair{UpdateableFw::BleFw, path_ble}})
        if (path && !path->isEmpty())
            updated.append(
                {fw_label(fw), [this, fw = fw] { return display_version(_firmware_tab.device_firmware(fw).ver); }});
    _update_summary.begin(updated);
    _begin_firmware_history(path_user_app, path_ble);
    update_ui_state(UIState::Working);
    _device_mgr_worker->firmware_update(path_user_app, path_ble);
    create_progress_dialog(QString());
}

void MainWindow::device_mgr_worker_update_progress(int min_value, int total_bytes, int current_bytes) {
    update_progress_dialog(min_value, total_bytes, current_bytes);
    if (!_progress_dialog) return;
    // Only uploads report bytes here; a range of 0 to 0 is the busy indicator between steps.
    if (total_bytes > min_value)
        _progress_dialog->setTransferProgress(current_bytes - min_value, total_bytes - min_value);
    else _progress_dialog->clearTransferProgress();
}

void MainWindow::device_mgr_worker_update_complete(const QString& status_msg) {
    update_ui_state(UIState::ConnectedIdle);
    close_progress_dialog();
    logger.info(status_msg);
    _modem_fw_flow->finish_update_if_active();
    _history->succeeded();
    // Read now: the new versions were reported before the end. They are in plain sight, under the text.
    const BoxCause changes{.informative = _update_summary.finish(), .details = {}};
    // The update went through, but the device names another version than the image's.
    if (status_msg.contains(VERSION_MISMATCH_MARK))
        display_message(this, QMessageBox::Warning, QStringLiteral("Warning"), status_msg, changes);
    else display_info(this, status_msg, changes);
}

void MainWindow::device_mgr_worker_update_failed(const QString& status_msg, const QString& cause) {
    update_ui_state(UIState::ConnectedIdle);
    close_progress_dialog();
    logger.info(status_msg);
    _update_summary.cancel();
    _modem_fw_flow->finish_update_if_active();
    _history->failed(cause.isEmpty() ? status_msg : QStringLiteral("%1 (%2)").arg(status_msg, cause));
    display_error(this, status_msg, {.informative = {}, .details = cause});
}

// Sent instead of either report above once a stop was asked for (closing the window while busy).
void MainWindow::device_mgr_worker_update_stopped(const QString& status_msg) {
    _update_summary.cancel();
    update_ui_state(UIState::ConnectedIdle);
    close_progress_dialog();
    logger.info(status_msg);
    _modem_fw_flow->finish_update_if_active();
    _history->stopped(status_msg);
    display_info(this, status_msg);
}

void MainWindow::refresh_firmware_display() {
    if (!HIDE_SUMMARY_TAB) {
        _ui->labelSummaryVerUserFw->setText(display_version(_firmware_tab.device_firmware(UpdateableFw::UserFw).ver));
        _ui->labelSummaryVerModemFw->setText(_modem_fw_flow->modem_fw_version().ver);
    }
    if (!HIDE_BLE_FW_UPDATE)
        _ui->labelSummaryVerBLEFw->setText(display_version(_firmware_tab.device_firmware(UpdateableFw::BleFw).ver));
    for (UpdateableFw fw : IMAGE_ORDER) fw_input_panel(fw)->setVersionCurrent(_firmware_tab.device_firmware(fw).ver);
    for (UpdateableFw fw : IMAGE_ORDER)
        tw::logging::print_stdout(QStringLiteral("!! firmware update version %1 -> %2")
                                      .arg(int(fw))
                                      .arg(_firmware_tab.device_firmware(fw).ver));
    for (UpdateableFw fw : IMAGE_ORDER) fw_input_panel(fw)->setHashCurrent(_firmware_tab.device_firmware(fw).sha_hash);
}

QUrl MainWindow::firmware_download_url() const {
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope, SETTINGS_ORG, SETTINGS_APP);
    const QUrl url(settings.value(FIRMWARE_DOWNLOAD_URL_KEY, DEFAULT_FIRMWARE_DOWNLOAD_URL).toString());
    // The address comes from the settings store: only a web page is handed to the system.
    if (url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))) return url;
    logger.warning(QStringLiteral("Ignoring firmware download address %1: not a web address; using %2")
                       .arg(tw::logging::repr(url.toString()), DEFAULT_FIRMWARE_DOWNLOAD_URL));
    return QUrl(DEFAULT_FIRMWARE_DOWNLOAD_URL);
}

void MainWindow::download_binaries_clicked() {
    const QUrl url = firmware_download_url();
    logger.info(QStringLiteral("Opening firmware download page %1").arg(url.toString()));
    if (QDesktopServices::openUrl(url)) return;
    logger.warning(QStringLiteral("Could not open %1").arg(url.toString()));
    // Without a browser the click must still lead somewhere: the address, to copy elsewhere.
    display_copyable(this, QStringLiteral("Download Firmware"),
                     QStringLiteral("The web browser could not be opened. The firmware download page is:"),
                     url.toString());
}
