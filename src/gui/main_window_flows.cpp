// MainWindow: the modem firmware and network info flows' wiring, and the general message
// handlers show_info / show_error.
#include "gui/main_window.h"

#include "device/operations/update_checks.h"
#include "device/workers/device_mgr_worker.h"
#include "gui/common_dialogs.h"
#include "gui/history_recording.h"
#include "gui/modem_fw_flow.h"
#include "gui/modem_fw_view.h"
#include "gui/network_info_flow.h"
#include "gui/network_info_view.h"
#include "ui_main_window.h"

#include <QFileDialog>
#include <QPointer>

namespace {

// Relative to the application's data: _create_flows passes it through resource_path before the
// flow gets it. Only the Windows build names the .exe suffix.
QString network_info_tool_relative_path() {
#ifdef Q_OS_WIN
    return QStringLiteral("tools/network_info.exe");
#else
    return QStringLiteral("tools/network_info");
#endif
}

}  // namespace

void MainWindow::_create_flows() {
    const auto state = [this] { return _state; };
    // The tool ships with the application's data, which an installed copy keeps apart from bin/.
    _network_info_flow = std::make_unique<NetworkInfoFlow>(
        NetworkInfoFlow::Context{.dialog_parent = this,
                                 .state = state,
                                 .choose_folder =
                                     [this] {
                                         return QFileDialog::getExistingDirectory(
                                             this, QStringLiteral("Select folder for network info"));
                                     },
                                 .download_address = {}},
        resource_path(network_info_tool_relative_path()));
    new NetworkInfoView(NetworkInfoView::Widgets{.path_edit = _ui->lineEditNetworkInfoFile,
                                                 .program_button = _ui->programNetworkInfoButton,
                                                 .download_button = _ui->downloadNetworkInfoButton,
                                                 .current_version_label = _ui->currentNetworkInfoVer,
                                                 .current_hash_label = _ui->currentNetworkInfoSHAhash},
                        *_network_info_flow);
    _modem_fw_flow = std::make_unique<ModemFwFlow>(
        ModemFwFlow::Context{.dialog_parent = this, .state = state, .user_fw_version = [this] {
                                 return _firmware_tab->model().device_firmware(UpdateableFw::UserFw).ver;
                             }});
    new ModemFwView(ModemFwView::Widgets{.path_edit = _ui->lineEditModemFirmware,
                                         .browse_button = _ui->browseModemFirmwareButton,
                                         .program_button = _ui->programModemFirmwareButton,
                                         .detected_label = _ui->labelModemUpdateDetected,
                                         .current_version_label = _ui->currentModemVer},
                    *_modem_fw_flow);
}

void MainWindow::_connect_flow_handlers() {
    connect(_ui->browseModemFirmwareButton, &QPushButton::clicked, this, [this] {
        _find_file(QStringLiteral("Open Modem Firmware (.zip, .cbor or .bin)"), _ui->lineEditModemFirmware,
                   QStringLiteral("Modem Firmware (*.zip *.cbor *.bin);;All Files (*.*)"));
    });
    connect(_modem_fw_flow.get(), &ModemFwFlow::update_starting, this,
            [this](const QString&, ModemFwKind kind, const std::optional<QString>& expected) {
                // The record names the file the user chose (a package, or the image itself).
                _begin_history(WindowHistory::file_plan(
                                   kind == ModemFwKind::Delta ? history::Written::ModemFirmwareDelta
                                                              : history::Written::ModemFirmwareFull,
                                   _ui->lineEditModemFirmware->text().trimmed(), expected.value_or(QString())),
                               [this, expected] {
                                   return expected && !modem_fw_package::versions_equal(
                                                          _modem_fw_flow->modem_fw_version().ver, expected);
                               });
                _start_device_update(
                    {QStringLiteral("Modem firmware"), [this] { return _modem_fw_flow->modem_fw_version().ver; }});
            });

    connect(_ui->browseNetworkInfoFileButton, &QPushButton::clicked, this, [this] {
        _find_file(QStringLiteral("Open network info (.bin)"), _ui->lineEditNetworkInfoFile,
                   QStringLiteral("Network info (*.bin);;All Files (*.*)"));
    });
    NetworkInfoFlow* network_info = _network_info_flow.get();
    connect(network_info, &NetworkInfoFlow::update_starting, this, [this] {
        _begin_history(
            WindowHistory::file_plan(history::Written::NetworkInfo, _ui->lineEditNetworkInfoFile->text().trimmed()));
        _start_device_update({QStringLiteral("Network info"), [this] { return _network_info_flow->version().ver; }});
    });
    connect(network_info, &NetworkInfoFlow::download_starting, this, &MainWindow::create_progress_dialog);
    connect(network_info, &NetworkInfoFlow::download_ended, this, [this] {
        // A download never enters UIState::Working itself; leave it only if something else left it there.
        if (_state == UIState::Working) update_ui_state(UIState::ConnectedIdle);
        close_progress_dialog();
    });
    connect(&network_info->downloader(), &NetworkInfo::info_message, this, &MainWindow::show_info);
    // The tool's own words say why a download failed: they go into the box's details.
    NetworkInfo* downloader = &network_info->downloader();
    connect(downloader, &NetworkInfo::error_message, this, [this, downloader](const QString& msg) {
        show_error_with_cause(msg, {.informative = {}, .details = downloader->last_tool_output()});
    });
}

// Each request goes to the worker handed over last; a dead one takes none until its replacement.
void MainWindow::_hand_device_mgr_to_flows(DeviceManagerWorker* worker) {
    const QPointer<DeviceManagerWorker> device = worker;
    _modem_fw_flow->set_device(ModemFwFlow::Device{
        .supported_modem_version = [device]() -> std::optional<VersionTriple> {
            return device ? update_checks::to_version_triple(device->get_supported_modem_fw_version()) : std::nullopt;
        },
        .start_update =
            [device](const QString& path, ModemFwKind kind, const std::optional<QString>& expected_version) {
                if (!device) return false;
                device->modem_fw_update(path, kind, expected_version);
                return true;
            }});
    _network_info_flow->set_device(NetworkInfoFlow::Device{.start_update = [device](const QString& path) {
        if (!device) return false;
        device->network_info_update(path);
        return true;
    }});
}

// A flow hands an update to the device manager: the window is busy until its end report.
void MainWindow::_start_device_update(const UpdateSummary::Component& component) {
    _firmware_tab->note_update_start({component});
    update_ui_state(UIState::Working);
    create_progress_dialog(QString());
}

// ---- Messages -----------------------------------------------------------------------------

void MainWindow::show_info(const QString& msg) {
    // Leaves the busy state and closes the progress dialog before the box opens, so the message
    // does not appear over a window that still looks occupied. Other states, such as disconnected,
    // are left as they are.
    if (_state == UIState::Working) update_ui_state(UIState::ConnectedIdle);
    close_progress_dialog();
    display_info(this, msg);
}

// With an empty cause the box shows the message alone, and the state handling stays in one place.
void MainWindow::show_error(const QString& msg) { show_error_with_cause(msg, {}); }

void MainWindow::show_error_with_cause(const QString& msg, const BoxCause& cause) {
    if (_state == UIState::Working) update_ui_state(UIState::ConnectedIdle);
    close_progress_dialog();
    display_error(this, msg, cause);
}
