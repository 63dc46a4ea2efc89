// MainWindow: construction, settings, title and close.
#include "gui/main_window.h"

#include "device/ports/serial_ports.h"
#include "device/workers/device_mgr_worker.h"
#include "gui/about_box.h"
#include "gui/common_dialogs.h"
#include "gui/diagnostics.h"
#include "gui/gui_defaults.h"
#include "gui/history_recording.h"
#include "gui/modem_fw_flow.h"
#include "gui/network_info_flow.h"
#include "gui/plain_text.h"
#include "gui/window_fit.h"
#include "support/app_paths.h"
#include "ui_main_window.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QSettings>
#include <QTimer>

MainWindow::MainWindow()
    : QMainWindow(nullptr),
      _ui(std::make_unique<Ui::MainWindow>()),
      _last_browsed_path(QDir::homePath()),
      _color_scheme(current_color_scheme()) {
    _ui->setupUi(this);  // the panels start their file info workers here
    _title_base = windowTitle();
    make_labels_plain(this);  // versions, hashes, file and package names come from outside
    _create_firmware_tab();
    _create_flows();  // the network info downloader with its flow
    _create_config_tab();
    _create_history();
    init_ui();
    new DiagnosticsActions(
        _ui->actionOpenLogFolder, _ui->actionCopyDiagnostics, [this] { return diagnostics_info(); }, this);
    connect(_ui->actionAbout, &QAction::triggered, this, [this] { show_about_box(this); });
    connect_handlers();
    start_workers();
}

MainWindow::~MainWindow() = default;

void MainWindow::init_ui() {
    update_devices_list({});
    load_settings();
    apply_versioned_title();
    init_fw_update();
    update_ui_state(UIState::Disconnected);
    if (HIDE_BLE_FW_UPDATE) {
        _ui->fwInputBLE->hide();
        _ui->labelSummaryVerBLEFw->hide();
        _ui->labelBLEFirmwareTitle->hide();
    }
    if (HIDE_SUMMARY_TAB) {
        const int index = _ui->tabWidgetLeft->indexOf(_ui->tabSummary);
        if (index >= 0) _ui->tabWidgetLeft->removeTab(index);
    }
    connect(_ui->btnDisconnect, &QPushButton::clicked, this, &MainWindow::on_device_disconnect);
}

namespace {
// Beside "size" and "position": the device pixels per unit they were measured in.
const QString GEOMETRY_SCALE_KEY = QStringLiteral("geometry_scale");
}  // namespace

std::unique_ptr<QSettings> MainWindow::_open_settings() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, SETTINGS_ORG, SETTINGS_APP);
}

void MainWindow::load_settings() {
    const auto settings = _open_settings();
    // Without a stored scale (the defaults, or settings from before it was stored) the numbers
    // are taken as they are.
    const double scale = window_scale(*this);
    const QRect geometry =
        geometry_at_scale({.position = settings->value(QStringLiteral("position"), WIN_POS).toPoint(),
                           .size = settings->value(QStringLiteral("size"), WIN_SIZE).toSize(),
                           .scale = settings->value(GEOMETRY_SCALE_KEY, scale).toDouble()},
                          scale);
    resize(geometry.size());
    move(geometry.topLeft());
    fit_into_screen(*this);
    _last_browsed_path = settings->value(QStringLiteral("last_browsed_path"), file_browse_location()).toString();
    _ui->fwInputUserApp->load_settings(*settings, UpdateableFw::UserFw);
    _ui->fwInputBLE->load_settings(*settings, UpdateableFw::BleFw);
}

void MainWindow::write_settings() {
    const auto settings = _open_settings();
    settings->setValue(QStringLiteral("position"), pos());
    settings->setValue(QStringLiteral("size"), size());
    settings->setValue(GEOMETRY_SCALE_KEY, window_scale(*this));
    settings->setValue(QStringLiteral("last_browsed_path"), _last_browsed_path);
    _ui->fwInputUserApp->write_settings(*settings, UpdateableFw::UserFw);
    _ui->fwInputBLE->write_settings(*settings, UpdateableFw::BleFw);
}

QString MainWindow::resource_path(const QString& relative) { return ::resource_path(relative); }

DiagnosticsInfo MainWindow::diagnostics_info() const {
    DiagnosticsInfo info;
    info.program_version = _program_version;
    if (const auto& held = _held_device.device()) {
        info.port = held->port;
        info.device = held->name;
        // Listing the ports asks the system only, not the tracker.
        for (const SerialPortEntry& entry : list_serial_ports())
            if (entry.device == held->port) info.serial_number = entry.serial_number;
    }
    for (UpdateableFw fw : {UpdateableFw::UserFw, UpdateableFw::BleFw}) {
        const FwInfo shown = _firmware_tab->model().device_firmware(fw);
        const QString name = fw_label(fw);
        info.versions.append({name + QStringLiteral(" version"), shown.ver});
        info.versions.append({name + QStringLiteral(" hash"), shown.sha_hash});
    }
    info.versions.append({QStringLiteral("Modem firmware version"), _modem_fw_flow->modem_fw_version().ver});
    const NetworkInfoVersion& network_info = _network_info_flow->version();
    info.versions.append({QStringLiteral("Network info version"), network_info.ver});
    info.versions.append({QStringLiteral("Network info hash"), network_info.sha_hash});
    return info;
}

void MainWindow::apply_versioned_title() {
    QFile file(resource_path(QStringLiteral("VERSION")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        _logger.debug(QStringLiteral("Could not read version file %1: %2").arg(file.fileName(), file.errorString()));
        return;
    }
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        _logger.debug(QStringLiteral("Could not read version file %1: %2").arg(file.fileName(), file.errorString()));
        return;
    }
    QString version = QString::fromUtf8(content);
    qsizetype end = version.size();
    while (end > 0 && version.at(end - 1).isSpace()) --end;
    version.truncate(end);
    _program_version = version;
    _title_base = APP_NAME + QLatin1Char(' ') + version;
    _apply_title();
}

// While a tracker is connected the title names its serial number: with several windows or
// trackers on the bench, the taskbar tells which one this window works on.
void MainWindow::_apply_title() {
    const std::optional<FoundDevice>& device = _held_device.device();
    const bool connected = _state && _state != UIState::Disconnected && device && !device->serial.isEmpty();
    setWindowTitle(connected ? QStringLiteral("%1 - %2").arg(_title_base, device->serial) : _title_base);
}

void MainWindow::_find_file(const QString& title, QLineEdit* lineEditWidget, const QString& filter) {
    const QString start = lineEditWidget->text().isEmpty() ? _last_browsed_path : lineEditWidget->text();
    const QString path = QFileDialog::getOpenFileName(this, title, start, filter);
    // A cancelled dialog returns "", and the remembered folder becomes "" too.
    _last_browsed_path = path.isEmpty() ? QString() : QFileInfo(path).path();
    if (!path.isEmpty()) lineEditWidget->setText(path);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!_close_allowed_now()) {
        event->ignore();
        return;
    }
    // No disconnect goes to the device: the device manager's loop is stopped, not asked to disconnect.
    if (_port_scan_worker) _port_scan_worker->shutdown();
    if (_device_mgr_worker) _device_mgr_worker->shutdown();
    _ui->fwInputUserApp->stop_workers();
    _ui->fwInputBLE->stop_workers();
    _modem_fw_flow->shut_down();
    write_settings();
    QMainWindow::closeEvent(event);
}

// ---- Closing during an operation ----------------------------------------------------------

// An operation that is cut off could leave the device half updated: the user decides, and a
// stop waits for the device manager to reach a safe point and report the operation's end.
bool MainWindow::_close_allowed_now() {
    if (_state != UIState::Working || _close_request == CloseRequest::Now) return true;
    if (_close_request == CloseRequest::AfterOperation) return false;  // already stopping
    if (_update_stop_requested) {
        // Stop was chosen in the progress window: the answer stands, the close follows the stop.
        _logger.info(QStringLiteral("Closing once the stopped update has ended"));
        _close_request = CloseRequest::AfterOperation;
        return false;
    }
    const std::optional<StopAnswer> answer = _ask_stop();
    if (!answer) return false;  // the question is open already
    if (!answer->stop) {
        _logger.info(answer->operation_ended ? QStringLiteral("Close cancelled; the update had already ended")
                                             : QStringLiteral("Close cancelled: the update keeps running"));
        return false;
    }
    _close_request = CloseRequest::AfterOperation;
    if (answer->operation_ended) {
        // Nothing is left to stop, and no end report will come to go on from.
        _logger.info(QStringLiteral("The update had already ended: closing"));
        _close_after_boxes();
        return false;
    }
    _logger.info(QStringLiteral("Stopping the update after the current step, then closing"));
    if (_device_mgr_worker) _device_mgr_worker->request_update_stop();
    return false;
}

// The progress window's close: the same question, but Stop only stops; the window stays open
// and goes back to its state after the stopped update.
void MainWindow::_stop_from_progress_window() {
    if (_state != UIState::Working || _update_stop_requested || _close_request != CloseRequest::None) return;
    const std::optional<StopAnswer> answer = _ask_stop();
    if (!answer) return;
    if (!answer->stop) {
        _logger.info(answer->operation_ended ? QStringLiteral("Stop cancelled; the update had already ended")
                                             : QStringLiteral("Stop cancelled: the update keeps running"));
        return;
    }
    if (answer->operation_ended) {
        _logger.info(QStringLiteral("The update had already ended: nothing to stop"));
        return;
    }
    _logger.info(QStringLiteral("Stopping the update after the current step"));
    _update_stop_requested = true;
    if (_device_mgr_worker) _device_mgr_worker->request_update_stop();
}

// The box runs an event loop of its own, in which the operation goes on and may end (and another
// begin): the answer is about the operation it was asked about only.
std::optional<MainWindow::StopAnswer> MainWindow::_ask_stop() {
    if (_stop_question_open) return std::nullopt;
    const quint64 ended_before = _operations_ended;
    _stop_question_open = true;
    const bool stop = display_stop_or_keep_running(this, STOP_QUESTION);
    _stop_question_open = false;
    return StopAnswer{.stop = stop, .operation_ended = _operations_ended != ended_before};
}

// From update_ui_state; `ended`: the change left UIState::Working. Counts the operations that
// end, and the close goes on once the end report's handler has returned, even should that
// handler have started something new (a configuration read).
void MainWindow::_close_once_operation_ended(bool ended) {
    if (ended) {
        ++_operations_ended;
        _update_stop_requested = false;
    }
    if (_close_request == CloseRequest::AfterOperation && _state != UIState::Working) _close_after_boxes();
}

void MainWindow::_close_after_boxes() {
    _close_request = CloseRequest::Now;
    QMetaObject::invokeMethod(this, &MainWindow::_close_once_boxes_are_answered, Qt::QueuedConnection);
}

// The end report's box runs an event loop of its own: the window waits until the user has read it.
void MainWindow::_close_once_boxes_are_answered() {
    if (message_box_open()) {
        QTimer::singleShot(BOX_POLL_MS, this, &MainWindow::_close_once_boxes_are_answered);
        return;
    }
    close();
}
