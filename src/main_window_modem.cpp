// MainWindow: the modem firmware flow. For now only the display of the device's modem version
// and the state of the page's controls; choosing and sending a modem image come with the flow.
#include "main_window.h"

#include "ui_main_window.h"

void MainWindow::init_modem_fw_update() {
    modem_fw_version = ModemFwVersion{};
    _ui->labelModemUpdateDetected->clear();
}

void MainWindow::refresh_modem_update_display() {
    _ui->currentModemVer->setText(modem_fw_version.ver);
    const bool can_edit = _state == DISCONNECTED || _state == CONNECTED_IDLE;
    _ui->lineEditModemFirmware->setEnabled(can_edit);
    _ui->browseModemFirmwareButton->setEnabled(can_edit);
    _ui->programModemFirmwareButton->setEnabled(false);  // no modem selection exists yet
}

void MainWindow::_finish_modem_fw_update_if_active() {}

void MainWindow::_reset_modem_fw_selection() {}
