// MainWindow: the configuration tab, its device manager, and what the window does with the
// tab's reports (progress window, state, status bar, message boxes).
#include "gui/main_window.h"

#include "gui/common_dialogs.h"
#include "gui/config_tab.h"
#include "ui_main_window.h"

#include <QStatusBar>

namespace {
constexpr int CONFIG_STATUS_MESSAGE_MS = 5000;
}

// The tab starts as a child of the window and is then taken over by the tab widget through addTab,
// so Qt deletes it and no delete is needed here. _connect_config_tab_handlers uses the pointer
// without a check, so this must run before it.
void MainWindow::_create_config_tab() {
    _config_tab = new ConfigTab(this);
    _ui->tabWidgetLeft->addTab(_config_tab, QStringLiteral("Configuration"));
}

// create_device_mgr_worker calls this for each worker it makes, so after a restart the tab holds
// the new worker and not the ended one.
void MainWindow::_hand_device_mgr_to_config_tab(DeviceManagerWorker* worker) {
    if (_config_tab) _config_tab->set_device_mgr_worker(worker);
}

bool MainWindow::_config_tab_has_device_mgr() const { return _config_tab && _config_tab->device_mgr_worker(); }

void MainWindow::_tell_config_tab_device_disconnected() {
    if (_config_tab) _config_tab->on_device_disconnected();
}

void MainWindow::_connect_config_tab_handlers() {
    ConfigTabController* tab = &_config_tab->controller();
    connect(tab, &ConfigTabController::config_value_read, this, &MainWindow::on_config_value_read);
    connect(tab, &ConfigTabController::config_updated, this, &MainWindow::on_config_updated);
    connect(tab, &ConfigTabController::config_failed, this, &MainWindow::on_config_failed);
    connect(tab, &ConfigTabController::config_progress, this, &MainWindow::on_config_progress);
    connect(tab, &ConfigTabController::config_read_progress, this,
            [this](const QString& label, int minimum, int maximum, int current) {
                update_progress_dialog(minimum, maximum, current, label);
            });
    connect(tab, &ConfigTabController::config_complete, this, &MainWindow::on_config_complete);
    connect(tab, &ConfigTabController::config_read_incomplete, this, &MainWindow::on_config_read_incomplete);
    connect(tab, &ConfigTabController::info_message, this, &MainWindow::show_info);
    connect(tab, &ConfigTabController::warning_message, this, [this](const QString& message) {
        _leave_working_after_config();
        display_message(this, QMessageBox::Warning, QStringLiteral("Warning"), message);
    });
    connect(tab, &ConfigTabController::error_message, this, &MainWindow::show_error);
    connect(tab, &ConfigTabController::error_with_cause, this,
            [this](const QString& message, const QString& informative, const QString& details) {
                show_error_with_cause(message, {.informative = informative, .details = details});
            });
    connect(tab, &ConfigTabController::program_file_progress, this, &MainWindow::on_config_file_update_progress);
    connect(this, &MainWindow::request_config_refresh, tab, [tab] { tab->refresh_config(); });
}

// Only Working is turned into ConnectedIdle. If the window already shows Disconnected when a late
// report arrives, it stays that way, while the progress window is closed in either case.
void MainWindow::_leave_working_after_config() {
    if (_state == UIState::Working) update_ui_state(UIState::ConnectedIdle);
    close_progress_dialog();
}

// Each message gets a fresh progress window, so the range and value of the step before do not
// carry over.
void MainWindow::on_config_progress(const QString& msg) {
    update_ui_state(UIState::Working);
    close_progress_dialog();
    create_progress_dialog(msg);
}

void MainWindow::on_config_file_update_progress(int min_value, int max_value, int current_value) {
    update_progress_dialog(min_value, max_value, current_value);
}

void MainWindow::on_config_complete(const QString& msg) {
    _leave_working_after_config();
    statusBar()->showMessage(msg, CONFIG_STATUS_MESSAGE_MS);
}

void MainWindow::on_config_read_incomplete(int read, int total, const QString& informative, const QString& details) {
    _leave_working_after_config();
    statusBar()->showMessage(QStringLiteral("Read %1 of %2 configuration values").arg(read).arg(total),
                             CONFIG_STATUS_MESSAGE_MS);
    const QString text = QStringLiteral("Failed to read value, please click on refresh");
    _logger.info(QStringLiteral("%1 (%2 of %3 read)").arg(text).arg(read).arg(total));
    display_error(this, text, {.informative = informative, .details = details});
}

void MainWindow::on_config_value_read(const QString& key, const QString& value) {
    _logger.info(QStringLiteral("Config value read: %1 = %2").arg(key, value));
}

void MainWindow::on_config_updated(const QString& key, const QString&) {
    _leave_working_after_config();
    const QString text = QStringLiteral("%1 config updated").arg(key);
    _logger.info(text);
    display_info(this, text);
}

void MainWindow::on_config_failed(const QString& key, const QString& error, const QString& cause) {
    _leave_working_after_config();
    const QString text = QStringLiteral("%1 config update failed: %2").arg(key, error);
    _logger.info(cause.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, QString(cause).replace('\n', ' ')));
    display_error(this, text, {.informative = cause, .details = {}});
}
