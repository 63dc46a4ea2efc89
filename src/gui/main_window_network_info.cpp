// MainWindow: the network info flow (downloading a fresh file with the downloader, programming a
// file into the device) and the general message handlers show_info / show_error.
#include "gui/main_window.h"

#include "device/workers/device_mgr_worker.h"
#include "gui/common_dialogs.h"
#include "ui_main_window.h"

#include <QFileDialog>
#include <QFileInfo>

namespace {

QString network_info_tool_relative_path() {
#ifdef Q_OS_WIN
    return QStringLiteral("tools/network_info.exe");
#else
    return QStringLiteral("tools/network_info");
#endif
}

}  // namespace

void MainWindow::_create_network_info_downloader() {
    network_info = std::make_unique<NetworkInfo>();
    // The tool ships with the application's data, which an installed copy keeps apart from bin/.
    network_info->set_tool_path(resource_path(network_info_tool_relative_path()));
}

void MainWindow::init_network_info_update() {
    network_info_version = NetworkInfoVersion{};
    connect(_ui->programNetworkInfoButton, &QPushButton::clicked, this, &MainWindow::program_network_info_clicked);
    connect(_ui->downloadNetworkInfoButton, &QPushButton::clicked, network_info.get(), &NetworkInfo::start_download);
    connect(_ui->browseNetworkInfoFileButton, &QPushButton::clicked, this, [this] {
        _find_file(QStringLiteral("Open network info (.bin)"), _ui->lineEditNetworkInfoFile,
                   QStringLiteral("Network info (*.bin);;All Files (*.*)"));
    });
    connect(_ui->lineEditNetworkInfoFile, &QLineEdit::textChanged, this,
            &MainWindow::_enable_network_info_program_button);
    _connect_network_info_downloader();
}

void MainWindow::_connect_network_info_downloader() {
    NetworkInfo* downloader = network_info.get();
    connect(downloader, &NetworkInfo::request_folder, this, &MainWindow::ask_folder_for_network_info);
    connect(downloader, &NetworkInfo::info_message, this, &MainWindow::show_info);
    connect(downloader, &NetworkInfo::error_message, this, &MainWindow::show_error);
    connect(downloader, &NetworkInfo::download_finished, this, &MainWindow::network_download_done);
    connect(downloader, &NetworkInfo::set_file_path, this, &MainWindow::set_network_info_file_path);
}

void MainWindow::_enable_network_info_program_button(const QString& text) {
    const QString path = text.trimmed();
    _ui->programNetworkInfoButton->setEnabled(!path.isEmpty() && QFileInfo(path).isFile() && _state == CONNECTED_IDLE);
}

void MainWindow::refresh_network_info_display() {
    _ui->currentNetworkInfoVer->setText(network_info_version.ver);
    _ui->currentNetworkInfoSHAhash->setText(network_info_version.sha_hash);
    _enable_network_info_program_button(_ui->lineEditNetworkInfoFile->text());
}

void MainWindow::program_network_info_clicked() {
    update_ui_state(WORKING);
    device_mgr_worker->network_info_update(_ui->lineEditNetworkInfoFile->text().trimmed());
    create_progress_dialog(QString());
}

// ---- Download -----------------------------------------------------------------------------

void MainWindow::ask_folder_for_network_info() {
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Select folder for network info"));
    if (folder.isEmpty()) return;
    // The progress window first: a tool that cannot start reports its end within this call,
    // and that report must find the window to close.
    create_progress_dialog(QStringLiteral("Downloading network info"));
    network_info->set_output_folder(folder);
}

void MainWindow::network_download_done(int status) {
    // A download never enters WORKING itself; leave it only if something else left it there.
    if (_state == WORKING) update_ui_state(CONNECTED_IDLE);
    close_progress_dialog();
    tw::logging::print_stdout(QStringLiteral("Network info download finished with status: %1").arg(status));
}

void MainWindow::set_network_info_file_path(const QString& path) { _ui->lineEditNetworkInfoFile->setText(path); }

// ---- Messages -----------------------------------------------------------------------------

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
