// MainWindow: the state machine, the port list, connecting and disconnecting, the long-lived
// workers and the progress window.
#include "gui/main_window.h"

#include "device/ports/serial_ports.h"
#include "device/workers/device_mgr_worker.h"
#include "gui/common_dialogs.h"
#include "gui/config_tab.h"
#include "gui/diagnostics.h"
#include "gui/history_recording.h"
#include "gui/modem_fw_flow.h"
#include "gui/network_info_flow.h"
#include "gui/progress_dialog.h"
#include "ui_main_window.h"
#include "ui_progress_dialog.h"

#include <QAbstractItemView>
#include <QGuiApplication>
#include <QHash>
#include <QLabel>
#include <QSettings>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStyleHints>

namespace {

constexpr int STATUS_MESSAGE_MS = 5000;

QString status_text(UIState state) {
    // There is no default branch, so a compiler can warn when a state is added without a text. The
    // empty return below is reached only by a value outside the listed states.
    switch (state) {
        case UIState::Disconnected:
            return QStringLiteral("Not Connected");
        case UIState::Working:
            return QStringLiteral("Busy");
        case UIState::ConnectedIdle:
            return QStringLiteral("Connected");
    }
    return {};
}

// What tells two trackers apart, with the port it is on now.
QString identity_text(const FoundDevice& device, const QString& note = {}) {
    const QString serial = device.serial.isEmpty() ? QStringLiteral("unknown") : device.serial;
    const QString identity = QStringLiteral("Serial number %1, port %2").arg(serial, device.port);
    return note.isEmpty() ? identity : QStringLiteral("%1, %2").arg(identity, note);
}

// The same for a tooltip, with the port's path unbroken: Qt wraps a long tooltip at the
// slashes, hyphens and underscores of a path ("/dev/serial/by-id/usb-" over one line, the rest
// over the next). An invisible word joiner after each keeps the path whole, on a line of its own
// when the line is too short for it.
QString identity_tooltip(const FoundDevice& device, const QString& note = {}) {
    static const QChar JOINER(0x2060);
    FoundDevice joined = device;
    joined.port.clear();
    for (const QChar c : device.port) {
        joined.port += c;
        if (!c.isLetterOrNumber()) joined.port += JOINER;
    }
    return identity_text(joined, note);
}

// Beside the connection status, while a tracker is connected or being worked on; the
// configuration tab names its exports after it.
void show_identity(QLabel* label, ConfigTab* config_tab, const std::optional<FoundDevice>& device, bool shown) {
    if (config_tab) config_tab->set_device_serial_number(shown && device ? device->serial : QString());
    // Hidden while empty: the label takes keyboard focus for copying, and an empty stop says nothing.
    label->setVisible(shown && device);
    if (!shown || !device) {
        label->clear();
        label->setAccessibleName(QString());
        label->setToolTip(QString());
        return;
    }
    const QString serial = device->serial.isEmpty() ? QStringLiteral("?") : device->serial;
    label->setText(QStringLiteral("S/N %1 on %2").arg(serial, device->port));
    label->setAccessibleName(QStringLiteral("Connected tracker: %1").arg(identity_text(*device)));
    label->setToolTip(identity_tooltip(*device));
}

// A tracker's entry in the selector: its number and its serial number, which tells it apart
// from the others and is what is printed on it ("Quorvel TrailWren 1 (TW000202)").
QString entry_text(const FoundDevice& device, const QString& note = {}) {
    QStringList parts;
    if (!device.serial.isEmpty()) parts << device.serial;
    if (!note.isEmpty()) parts << note;
    if (parts.isEmpty()) return device.name;
    return QStringLiteral("%1 (%2)").arg(device.name, parts.join(QStringLiteral(", ")));
}

// Where `device` is in `report`: by its serial number, or by its port when it has none.
std::optional<qsizetype> index_of_tracker(const QList<FoundDevice>& report, const FoundDevice& device) {
    for (qsizetype i = 0; i < report.size(); ++i) {
        const FoundDevice& listed = report.at(i);
        if (device.serial.isEmpty() ? listed.port == device.port : listed.serial == device.serial) return i;
    }
    return std::nullopt;
}

}  // namespace

// ---- State machine ------------------------------------------------------------------------

void MainWindow::update_ui_state(std::optional<UIState> new_state) {
    const bool operation_ended = _state == UIState::Working && new_state && *new_state != UIState::Working;
    if (new_state) _state = *new_state;
    const std::optional<UIState> state = _state;
    const bool disconnected = state == UIState::Disconnected;
    const bool idle = state == UIState::ConnectedIdle;

    _ui->comboBoxPorts->setEnabled(disconnected || idle);
    if (state) {
        _ui->labelStatus->setText(status_text(*state));
        // A name alone ("Connected") would not say what the label is about.
        _ui->labelStatus->setAccessibleName(tr("Connection status: %1").arg(status_text(*state)));
    }
    _ui->btnDisconnect->setEnabled(idle);
    show_identity(_ui->labelDeviceIdentity, _config_tab, _held_device.device(), state && !disconnected);
    _apply_title();

    if (disconnected) {
        _modem_fw_flow->forget_modem_fw_version();
        _network_info_flow->set_version(NetworkInfoVersion{});
        _tell_config_tab_device_disconnected();
    }

    _firmware_tab->refresh_display();
    _modem_fw_flow->refresh_display();
    _network_info_flow->refresh_display();
    _close_once_operation_ended(operation_ended);
}

void MainWindow::refresh_ui() {
    refresh_firmware_display();
    // The tab is asked to read its values only if it holds a worker, the window has one too and
    // that worker reports configuration as enabled. Otherwise the tab is put into its disconnected
    // state, even though a tracker may be connected.
    if (_config_tab_has_device_mgr() && _device_mgr_worker && _device_mgr_worker->get_configuration_enabled())
        emit request_config_refresh();
    else _tell_config_tab_device_disconnected();
    _network_info_flow->refresh_display();
    _modem_fw_flow->refresh_display();
}

void MainWindow::color_scheme_changed(ColorScheme scheme) {
    const ColorScheme previous = _color_scheme;
    _color_scheme = scheme;
    const auto known = [](ColorScheme s) { return s == ColorScheme::Light || s == ColorScheme::Dark; };
    // Only Light and Dark count as known. The line is printed if either the old or the new scheme
    // is something else, for instance on the first change after a start without a known scheme.
    if (!known(previous) || !known(scheme)) tw::logging::print_stdout(QStringLiteral("unknown color - skip recolor"));
    // The theme follows the system by itself; nothing is recoloured here.
}

// ---- Port list and selection --------------------------------------------------------------

void MainWindow::update_devices_list(const QList<FoundDevice>& device_ports) {
    QComboBox* combo = _ui->comboBoxPorts;
    if (combo->view() && combo->view()->isVisible()) return;  // never change a list the user is looking at
    _last_report = device_ports;
    // The port watch no longer lists the connected tracker: the device manager looks at the port.
    // (A report from a UART switch just made comes late: the port is there again, and nothing ends.)
    if (_state == UIState::ConnectedIdle && _held_device.device() && _device_mgr_worker &&
        !index_of_tracker(device_ports, *_held_device.device()))
        _device_mgr_worker->check_tracker_present();
    QList<FoundDevice> report = device_ports;
    const std::optional<FoundDevice> returned = _follow_unplugged(report);
    // Kept by identity, not by its text: the connected tracker's entry survives its own
    // re-enumeration and a second tracker renaming it.
    const HeldDevice::Shown shown = _held_device.follow(report, _port_list, _state == UIState::Working);
    _port_list = shown.devices;
    const QString current_text = combo->currentText();
    const QSignalBlocker blocker(combo);
    combo->clear();
    combo->addItem(QStringLiteral("Select Device"));
    combo->insertSeparator(1);
    _port_combobox_offset = 2;
    for (const FoundDevice& device : std::as_const(_port_list)) {
        combo->addItem(entry_text(device));
        const int index = combo->count() - 1;
        combo->setItemData(index, identity_tooltip(device), Qt::ToolTipRole);
        combo->setItemData(index, identity_text(device), Qt::AccessibleDescriptionRole);
        if (!shown.held && combo->itemText(index) == current_text) combo->setCurrentIndex(index);
    }
    if (shown.held) combo->setCurrentIndex(_port_combobox_offset + int(*shown.held));
    _add_unplugged_entry();
    show_identity(_ui->labelDeviceIdentity, _config_tab, _held_device.device(),
                  _state && _state != UIState::Disconnected);
    _apply_title();

    // Back after an unplug: connect again, as before it went. Nothing that was running is re-run.
    if (!returned || _state != UIState::Disconnected) return;
    if (const std::optional<qsizetype> at = index_of_tracker(_port_list, *returned)) {
        _logger.info(QStringLiteral("%1 is back on %2: connecting again").arg(returned->name, returned->port));
        const int index = _port_combobox_offset + int(*at);
        {
            const QSignalBlocker blocker(combo);
            combo->setCurrentIndex(index);
        }
        port_selected(index);
    }
}

std::optional<FoundDevice> MainWindow::_follow_unplugged(QList<FoundDevice>& report) {
    if (!_unplugged) return std::nullopt;
    const std::optional<qsizetype> at = index_of_tracker(report, _unplugged->device);
    if (!at) {
        _unplugged->left_the_list = true;
        return std::nullopt;
    }
    // Still listed under the port that went (a stale list): the marked entry stands for it. A
    // tracker plugged in again quickly can come back on the same port, with its node there again,
    // but never in the report made before it went.
    const bool replay = !std::exchange(_unplugged->replayed, true);
    if (!_unplugged->left_the_list && report.at(*at).port == _unplugged->device.port &&
        (replay || !serial_port_present(_unplugged->device.port))) {
        report.removeAt(*at);
        return std::nullopt;
    }
    const FoundDevice back = report.at(*at);
    _unplugged.reset();
    return back;
}

void MainWindow::_add_unplugged_entry() {
    if (!_unplugged) return;
    QComboBox* combo = _ui->comboBoxPorts;
    const FoundDevice& device = _unplugged->device;
    combo->addItem(entry_text(device, QStringLiteral("unplugged")));
    const int index = combo->count() - 1;
    combo->setItemData(index, identity_tooltip(device, QStringLiteral("unplugged")), Qt::ToolTipRole);
    combo->setItemData(index, identity_text(device, QStringLiteral("unplugged")), Qt::AccessibleDescriptionRole);
    // Shown, not picked: there is nothing to connect to until it is back.
    if (auto* model = qobject_cast<QStandardItemModel*>(combo->model()))
        if (QStandardItem* item = model->item(index)) item->setEnabled(false);
    if (_state == UIState::Disconnected) combo->setCurrentIndex(index);
}

void MainWindow::port_scan_worker_found_devices(const QList<FoundDevice>& devices) {
    // The scan repeats an unchanged list every second; rebuilding the same items would only cost.
    if (_port_combobox_offset != 0 && devices == _port_list) return;
    update_devices_list(devices);
}

void MainWindow::port_selected(int index) {
    if (index != 0 && (index < _port_combobox_offset || index - _port_combobox_offset >= _port_list.size()))
        return;  // the separator, or the unplugged tracker's entry
    // The user's choice from now on: the unplugged tracker is no longer waited for.
    const bool forget_unplugged = _unplugged.has_value();
    _unplugged.reset();
    if (index == 0) {
        _logger.info(QStringLiteral("Disconnecting"));
        _held_device.release();
        update_ui_state(UIState::Working);
        create_progress_dialog(QStringLiteral("Disconnecting"));
        _device_mgr_worker->disconnect_device();
    } else {
        const FoundDevice device = _port_list.at(index - _port_combobox_offset);
        _logger.info(QStringLiteral("Connecting to %1 on %2").arg(device.name, device.port));
        _held_device.hold(device, index - _port_combobox_offset);
        update_ui_state(UIState::Working);
        create_progress_dialog(QStringLiteral("Connecting"));
        _device_mgr_worker->connect_device(device.port);
    }
    if (forget_unplugged) update_devices_list(_last_report);
}

void MainWindow::on_device_disconnect() {
    if (_device_mgr_worker) {
        try {
            _device_mgr_worker->disconnect_device();
        } catch (const std::exception& e) {
            _logger.error(QStringLiteral("Error while disconnecting device: %1").arg(QString::fromLocal8Bit(e.what())));
        }
    }
    _held_device.release();
    if (_unplugged) {
        _unplugged.reset();
        update_devices_list(_last_report);
    }
    if (_ui->comboBoxPorts->currentIndex() != 0) {
        const QSignalBlocker blocker(_ui->comboBoxPorts);
        _ui->comboBoxPorts->setCurrentIndex(0);
    }
    // At once, without a progress window: the disconnected report follows later.
    update_ui_state(UIState::Disconnected);
}

// ---- Connection reports -------------------------------------------------------------------

void MainWindow::device_mgr_worker_progress_msg(const QString& msg) {
    // A range of 0 to 0 turns a Qt progress bar into a busy indicator, which suits a message with
    // no measurable progress.
    update_progress_dialog(0, 0, -1, msg);
    // The byte counts of an earlier upload would be wrong beside the new message, so they are
    // removed.
    if (_progress_dialog) _progress_dialog->clearTransferProgress();
}

void MainWindow::device_mgr_worker_current_fw_info(UpdateableFw fw_img, const FwInfo& fw_info) {
    _logger.info(QStringLiteral("Found %1 FW version %2 SHA %3").arg(int(fw_img)).arg(fw_info.ver, fw_info.sha_hash));
    _firmware_tab->set_device_firmware(fw_img, fw_info);
    refresh_firmware_display();
}

void MainWindow::device_mgr_worker_modem_fw_version(const ModemFwVersion& version) {
    _logger.info(QStringLiteral("Found Modem Firmware version %1").arg(version.ver));
    _modem_fw_flow->set_modem_fw_version(version.ver);
    _modem_fw_flow->refresh_display();
}

void MainWindow::device_mgr_worker_network_info_version(const NetworkInfoVersion& version) {
    _logger.info(QStringLiteral("Found Network Info version %1 SHA %2").arg(version.ver, version.sha_hash));
    _network_info_flow->set_version(version);
    _network_info_flow->refresh_display();
}

// The device manager sends its notice from inside a running operation (a connect or an update
// still has resets and reads ahead): the box must not end UIState::Working or close the progress window,
// or the window would offer its controls as idle while the device is still being worked on.
void MainWindow::device_mgr_worker_notice(const QString& msg) {
    if (_state != UIState::Working) close_progress_dialog();
    display_info(this, msg);
}

// The progress window's wait line: the device manager names its waits for itself, the window
// says what the technician is waiting for.
void MainWindow::device_mgr_worker_wait_started(const DeviceWait& wait) {
    if (wait.bound < MIN_SHOWN_WAIT || !_progress_dialog || !_progress_dialog->isVisible()) return;
    show_progress_wait(progress_wait_of(wait, awaited_words(wait.what)));
}

void MainWindow::device_mgr_worker_wait_ended() { clear_progress_wait(); }

void MainWindow::device_mgr_worker_operation_step(int n, int total, const QString& what) {
    if (_progress_dialog && _progress_dialog->isVisible()) set_progress_step(n, total, what);
}

void MainWindow::device_mgr_worker_connected() {
    _logger.info(QStringLiteral("Device connected"));
    update_ui_state(UIState::ConnectedIdle);
    close_progress_dialog();
    display_info(this, QStringLiteral("Device connected"));
    refresh_ui();  // only once the user has closed the box
}

void MainWindow::device_mgr_worker_connect_failed(const QString& cause) {
    _logger.info(QStringLiteral("Device connection failed"));
    const QString port = _held_device.device() ? _held_device.device()->port : QString();
    _held_device.release();
    update_ui_state(UIState::Disconnected);
    close_progress_dialog();
    {
        const QSignalBlocker blocker(_ui->comboBoxPorts);
        _ui->comboBoxPorts->setCurrentIndex(0);
    }
    display_error(this, QStringLiteral("Failed to connect to device"), connect_failure_cause(port, cause));
}

void MainWindow::device_mgr_worker_disconnected() {
    _logger.info(QStringLiteral("Device disconnected"));
    _held_device.release();
    update_ui_state(UIState::Disconnected);
    close_progress_dialog();
    statusBar()->showMessage(QStringLiteral("Device disconnected"), STATUS_MESSAGE_MS);
}

// The session ended under the window: an operation's failure box names the cause; between
// operations the status bar says it.
void MainWindow::device_mgr_worker_unplugged(const QString& text, const QString& cause) {
    _logger.warning(text);
    const bool during_operation = _state == UIState::Working;
    if (const std::optional<FoundDevice>& device = _held_device.device()) _unplugged = UnpluggedTracker{*device};
    _held_device.release();
    _firmware_tab->forget_update();
    _modem_fw_flow->finish_update_if_active();
    update_ui_state(UIState::Disconnected);
    close_progress_dialog();
    update_devices_list(_last_report);
    if (during_operation) display_error(this, text, {.informative = {}, .details = cause});
    else statusBar()->showMessage(text, STATUS_MESSAGE_MS);
}

// ---- Workers ------------------------------------------------------------------------------

void MainWindow::connect_handlers() {
    if (AutoTheme* theme = AutoTheme::instance())
        connect(theme, &AutoTheme::color_scheme_changed, this, &MainWindow::color_scheme_changed);
    connect(_ui->comboBoxPorts, &QComboBox::activated, this, &MainWindow::port_selected);
    _connect_firmware_tab_handlers();
    _connect_config_tab_handlers();
    _connect_flow_handlers();
}

void MainWindow::start_workers() {
    create_port_scan_worker();
    create_device_mgr_worker();
}

void MainWindow::create_port_scan_worker() {
    auto* worker = new PortScanWorker(this);
    _port_scan_worker = worker;
    connect(worker, &PortScanWorker::found_devices, this, &MainWindow::port_scan_worker_found_devices);
    // The lambda remembers which worker it belongs to, so port_scan_worker_finished can compare it
    // with the current one.
    connect(worker, &QThread::finished, this, [this, worker] { port_scan_worker_finished(worker); });
    worker->start();
}

void MainWindow::create_device_mgr_worker() {
    auto* worker = new DeviceManagerWorker(this);
    _device_mgr_worker = worker;
    {
        const std::unique_ptr<QSettings> settings = _open_settings();
        worker->set_boot_banner(settings->value(BOOT_BANNER_KEY, DEFAULT_BOOT_BANNER).toString());
        worker->set_fixed_reset_waits(settings->value(FIXED_RESET_WAITS_KEY, FIXED_RESET_WAITS).toBool());
    }
    connect(worker, &QThread::finished, this, [this, worker] { device_mgr_worker_finished(worker); });
    connect(worker, &DeviceManagerWorker::progress_msg, this, &MainWindow::device_mgr_worker_progress_msg);
    connect(worker, &DeviceManagerWorker::connected, this, &MainWindow::device_mgr_worker_connected);
    connect(worker, &DeviceManagerWorker::connect_failed, this, &MainWindow::device_mgr_worker_connect_failed);
    connect(worker, &DeviceManagerWorker::disconnected, this, &MainWindow::device_mgr_worker_disconnected);
    connect(worker, &DeviceManagerWorker::unplugged, this, &MainWindow::device_mgr_worker_unplugged);
    connect(worker, &DeviceManagerWorker::refresh_ui, this, &MainWindow::refresh_ui);
    connect(worker, &DeviceManagerWorker::update_complete, this, [this](const QString& status_msg) {
        _leave_update();
        _firmware_tab->update_complete(status_msg);
    });
    connect(worker, &DeviceManagerWorker::update_progress, this, &MainWindow::device_mgr_worker_update_progress);
    connect(worker, &DeviceManagerWorker::update_failed, this, [this](const QString& status_msg, const QString& cause) {
        _leave_update();
        _firmware_tab->update_failed(status_msg, cause);
    });
    // Sent instead of either report above once a stop was asked for (closing the window while busy).
    connect(worker, &DeviceManagerWorker::update_stopped, this, [this](const QString& status_msg) {
        _leave_update();
        _firmware_tab->update_stopped(status_msg);
    });
    connect(worker, &DeviceManagerWorker::current_fw_info, this, &MainWindow::device_mgr_worker_current_fw_info);
    connect(worker, &DeviceManagerWorker::current_network_info_version, this,
            &MainWindow::device_mgr_worker_network_info_version);
    connect(worker, &DeviceManagerWorker::current_modem_fw_version, this,
            &MainWindow::device_mgr_worker_modem_fw_version);
    connect(worker, &DeviceManagerWorker::network_info_message, this, &MainWindow::device_mgr_worker_notice);
    connect(worker, &DeviceManagerWorker::wait_started, this, &MainWindow::device_mgr_worker_wait_started);
    connect(worker, &DeviceManagerWorker::wait_ended, this, &MainWindow::device_mgr_worker_wait_ended);
    connect(worker, &DeviceManagerWorker::operation_step, this, &MainWindow::device_mgr_worker_operation_step);
    connect(worker, &DeviceManagerWorker::diagnostic_line, this,
            [](const QString& line) { tw::logging::print_stdout(line); });
    _hand_device_mgr_to_config_tab(worker);
    _hand_device_mgr_to_flows(worker);
    _hand_device_mgr_to_firmware_tab(worker);
    worker->start();
}

void MainWindow::port_scan_worker_finished(PortScanWorker* worker) {
    if (worker != _port_scan_worker) return;
    worker_reboot_check(_logger, worker, [this] { create_port_scan_worker(); });
}

void MainWindow::device_mgr_worker_finished(DeviceManagerWorker* worker) {
    if (worker != _device_mgr_worker) return;
    const bool crashed = worker->running_flag();
    worker_reboot_check(_logger, worker, [this] { create_device_mgr_worker(); });
    if (crashed && _state == UIState::Working) _fail_operation_of_dead_device_mgr();
}

// The dead worker will never report the end of the operation it was running, and the new one
// holds no device session: end the operation as failed and start from "Not Connected".
void MainWindow::_fail_operation_of_dead_device_mgr() {
    _logger.error(QStringLiteral("Device manager stopped during an operation; the device session is lost"));
    _firmware_tab->forget_update();
    _history->failed(QStringLiteral("the connection to the device was lost"));
    _held_device.release();
    update_ui_state(UIState::Disconnected);
    close_progress_dialog();
    _modem_fw_flow->finish_update_if_active();
    {
        const QSignalBlocker blocker(_ui->comboBoxPorts);
        _ui->comboBoxPorts->setCurrentIndex(0);
    }
    display_error(this, QStringLiteral("The operation failed: the connection to the device was lost.\n"
                                       "Please select the device again."));
}

// ---- Progress window ----------------------------------------------------------------------

void MainWindow::create_progress_dialog(const QString& label) {
    if (_progress_dialog) _progress_dialog->deleteLater();  // every flow has closed it by now
    _progress_dialog = new ProgressDialog(this);
    // Its title bar's close asks the Stop question while an operation runs; it never closes the window.
    connect(_progress_dialog, &ProgressDialog::close_requested, this, &MainWindow::_stop_from_progress_window);
    _progress_dialog->setLabelText(label);
    _progress_dialog->adjustSize();
    _progress_dialog->setMinimumWidth(_progress_dialog->sizeHint().width());
    _progress_dialog->show();
}

// Only the arguments that are given change anything, so a caller can set the label and leave the
// bar alone. Without a progress window the call does nothing.
void MainWindow::update_progress_dialog(std::optional<int> min, std::optional<int> max, std::optional<int> value,
                                        std::optional<QString> label) {
    if (!_progress_dialog) return;
    if (label) _progress_dialog->setLabelText(*label);
    if (value) _progress_dialog->setValue(*value);
    // With both limits given the range is set in one step, so the bar does not pass through a mix
    // of an old and a new limit.
    if (min && max) _progress_dialog->ui()->progressBar->setRange(*min, *max);
    else if (min) _progress_dialog->setMinimum(*min);
    else if (max) _progress_dialog->setMaximum(*max);
    _progress_dialog->adjustSize();
    _progress_dialog->setMinimumWidth(_progress_dialog->sizeHint().width());
}

void MainWindow::show_progress_wait(const ProgressWait& wait) {
    if (_progress_dialog) _progress_dialog->show_wait(wait);
}

void MainWindow::set_progress_step(int n, int total, const QString& what) {
    if (_progress_dialog) _progress_dialog->set_step({.n = n, .total = total, .what = what});
}

void MainWindow::clear_progress_wait() {
    if (_progress_dialog) _progress_dialog->clear_wait();
}

void MainWindow::close_progress_dialog() {
    // The pointer is kept, and create_progress_dialog disposes of the window when the next one is
    // made.
    if (_progress_dialog) _progress_dialog->close();
}
