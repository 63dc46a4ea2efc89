// MainWindow: the firmware tab's wiring (its controller, the panels' titles, the update it
// starts) and the window's part of every device update's end.
#include "gui/main_window.h"

#include "device/workers/device_mgr_worker.h"
#include "gui/firmware_input_panel.h"
#include "gui/firmware_tab_view.h"
#include "gui/gui_defaults.h"
#include "gui/history_recording.h"
#include "gui/modem_fw_flow.h"
#include "gui/progress_dialog.h"
#include "ui_main_window.h"

#include <QPointer>

void MainWindow::_create_firmware_tab() {
    _firmware_tab = std::make_unique<FirmwareTabController>(
        FirmwareTabController::Context{.dialog_parent = this, .state = [this] { return _state; }});
}

void MainWindow::init_fw_update() {
    _ui->fwInputUserApp->setTitle(QStringLiteral("Device Firmware"));
    _ui->fwInputUserApp->setLastBrowsedPath(_last_browsed_path);
    _ui->fwInputBLE->setTitle(QStringLiteral("BLE Firmware"));
    _ui->fwInputBLE->setLastBrowsedPath(_last_browsed_path);
}

// Wired after the initial state is set: the panels' reports arrive at a fully built window.
void MainWindow::_connect_firmware_tab_handlers() {
    new FirmwareTabView(FirmwareTabView::Widgets{.user_fw_panel = _ui->fwInputUserApp,
                                                 .ble_panel = _ui->fwInputBLE,
                                                 .program_button = _ui->btnProgram,
                                                 .download_button = _ui->btnDownloadBinaries},
                        *_firmware_tab);
    connect(_firmware_tab.get(), &FirmwareTabController::update_starting, this,
            [this](const std::optional<QString>& path_user_app, const std::optional<QString>& path_ble) {
                _begin_firmware_history(path_user_app, path_ble);
                update_ui_state(UIState::Working);
                create_progress_dialog(QString());
            });
    connect(_firmware_tab.get(), &FirmwareTabController::update_ended, this, &MainWindow::_on_update_ended);
}

void MainWindow::_hand_device_mgr_to_firmware_tab(DeviceManagerWorker* worker) {
    const QPointer<DeviceManagerWorker> device = worker;
    _firmware_tab->set_device(FirmwareTabController::Device{
        .start_update = [device](const std::optional<QString>& path_user_app, const std::optional<QString>& path_ble) {
            if (!device) return false;
            device->firmware_update(path_user_app, path_ble);
            return true;
        }});
}

void MainWindow::device_mgr_worker_update_progress(int min_value, int total_bytes, int current_bytes) {
    update_progress_dialog(min_value, total_bytes, current_bytes);
    if (!_progress_dialog) return;
    // Only uploads report bytes here; a range of 0 to 0 is the busy indicator between steps.
    if (total_bytes > min_value)
        _progress_dialog->setTransferProgress(current_bytes - min_value, total_bytes - min_value);
    else _progress_dialog->clearTransferProgress();
}

void MainWindow::_leave_update() {
    update_ui_state(UIState::ConnectedIdle);
    close_progress_dialog();
}

void MainWindow::_on_update_ended(UpdateOutcome outcome, const QString& cause) {
    _modem_fw_flow->finish_update_if_active();
    switch (outcome) {
        case UpdateOutcome::Completed:
            _history->succeeded();
            break;
        case UpdateOutcome::Failed:
            _history->failed(cause);
            break;
        case UpdateOutcome::Stopped:
            _history->stopped(cause);
            break;
    }
}

void MainWindow::refresh_firmware_display() {
    const FirmwareTabModel& tab = _firmware_tab->model();
    if (!HIDE_SUMMARY_TAB) {
        _ui->labelSummaryVerUserFw->setText(display_version(tab.device_firmware(UpdateableFw::UserFw).ver));
        _ui->labelSummaryVerModemFw->setText(_modem_fw_flow->modem_fw_version().ver);
    }
    if (!HIDE_BLE_FW_UPDATE)
        _ui->labelSummaryVerBLEFw->setText(display_version(tab.device_firmware(UpdateableFw::BleFw).ver));
    _firmware_tab->show_device_firmware();
}
