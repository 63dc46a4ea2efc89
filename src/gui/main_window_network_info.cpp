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
    // The tool's own words say why a download failed: they go into the box's details.
    connect(downloader, &NetworkInfo::error_message, this, [this, downloader](const QString& msg) {
        show_error_with_cause(msg, {.informative = {}, .details = downloader->last_tool_output()});
    });
    connect(downloader, &NetworkInfo::download_finished, this, &MainWindow::network_download_done);
    connect(downloader, &NetworkInfo::set_file_path, this, &MainWindow::set_network_info_file_path);
}

void MainWindow::_enable_network_info_program_button(const QString& text) {
    const QString path = text.trimmed();
    // The button's old rule (a file, connected and idle), with the reason in its tooltip; the
    // size is checked when it is pressed, as the file may change in between.
    QString why_not;
    if (path.isEmpty()) why_not = QStringLiteral("No file chosen");
    else if (!QFileInfo(path).isFile()) why_not = QStringLiteral("The file does not exist");
    else if (_state != CONNECTED_IDLE)
        why_not = _state == WORKING ? QStringLiteral("An operation is running") : NO_TRACKER;
    enable_with_reason(_ui->programNetworkInfoButton, why_not);
}

void MainWindow::refresh_network_info_display() {
    _ui->currentNetworkInfoVer->setText(network_info_version.ver);
    _ui->currentNetworkInfoSHAhash->setText(network_info_version.sha_hash);
    _enable_network_info_program_button(_ui->lineEditNetworkInfoFile->text());
}

void MainWindow::program_network_info_clicked() {
    const QString path = _ui->lineEditNetworkInfoFile->text().trimmed();
    if (const QString problem = NetworkInfo::file_problem(path); !problem.isEmpty()) {
        logger.warning(QStringLiteral("Network info file %1 refused: %2").arg(path, problem));
        display_error(this, QStringLiteral("This network info file cannot be programmed"),
                      {.informative = problem, .details = {}});
        return;
    }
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

void MainWindow::show_error(const QString& msg) { show_error_with_cause(msg, {}); }

void MainWindow::show_error_with_cause(const QString& msg, const BoxCause& cause) {
    if (_state == WORKING) update_ui_state(CONNECTED_IDLE);
    close_progress_dialog();
    display_error(this, msg, cause);
}
