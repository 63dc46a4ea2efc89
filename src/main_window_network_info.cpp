// MainWindow: the network info flow and the general message handlers. For now the display of
// the device's network info version and the state of the Program button; programming and
// downloading come with the flow.
#include "main_window.h"

#include "orvinth_updater_tool/common_dialogs.h"
#include "ui_main_window.h"

#include <QFileInfo>

void MainWindow::init_network_info_update() { network_info_version = NetworkInfoVersion{}; }

void MainWindow::refresh_network_info_display() {
    _ui->currentNetworkInfoVer->setText(network_info_version.ver);
    _ui->currentNetworkInfoSHAhash->setText(network_info_version.sha_hash);
    const QFileInfo file(_ui->lineEditNetworkInfoFile->text().trimmed());
    _ui->programNetworkInfoButton->setEnabled(_state == CONNECTED_IDLE && file.isFile());
}

void MainWindow::show_info(const QString& msg) {
    if (_state == WORKING) update_ui_state(CONNECTED_IDLE);
    close_progress_dialog();
    display_info(this, msg);
}

void MainWindow::show_error(const QString& msg) {
    if (_state == WORKING) update_ui_state(CONNECTED_IDLE);
    close_progress_dialog();
    display_error(this, msg);
}
