// MainWindow: glue to the configuration tab. Until the tab exists there is nothing to hand the
// device manager to, nothing to clear and nothing to wire.
#include "main_window.h"

void MainWindow::_hand_device_mgr_to_config_tab(DeviceManagerWorker*) {}

bool MainWindow::_config_tab_has_device_mgr() const { return device_mgr_worker != nullptr; }

void MainWindow::_tell_config_tab_device_disconnected() {}

void MainWindow::_connect_config_tab_handlers() {}
