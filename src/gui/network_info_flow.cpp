#include "gui/network_info_flow.h"

#include "device/workers/device_mgr_worker.h"
#include "support/logging.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

NetworkInfoFlow::NetworkInfoFlow(Window window, Widgets widgets, const QString& tool_path, QObject* parent)
    : QObject(parent), _window(std::move(window)), _widgets(widgets), _downloader(std::make_unique<NetworkInfo>()) {
    _downloader->set_tool_path(tool_path);
    connect(_widgets.program_button, &QPushButton::clicked, this, &NetworkInfoFlow::program_clicked);
    connect(_widgets.download_button, &QPushButton::clicked, _downloader.get(), &NetworkInfo::start_download);
    connect(_widgets.path_edit, &QLineEdit::textChanged, this, &NetworkInfoFlow::_enable_program_button);
    connect(_downloader.get(), &NetworkInfo::request_folder, this, &NetworkInfoFlow::ask_folder);
    connect(_downloader.get(), &NetworkInfo::download_finished, this, &NetworkInfoFlow::_download_done);
    connect(_downloader.get(), &NetworkInfo::set_file_path, _widgets.path_edit, &QLineEdit::setText);
}

NetworkInfoFlow::~NetworkInfoFlow() = default;

void NetworkInfoFlow::set_device_mgr_worker(DeviceManagerWorker* worker) { _device_mgr_worker = worker; }

void NetworkInfoFlow::_enable_program_button(const QString& text) {
    const QString path = text.trimmed();
    _widgets.program_button->setEnabled(!path.isEmpty() && QFileInfo(path).isFile() &&
                                        _window.state() == CONNECTED_IDLE);
}

void NetworkInfoFlow::refresh_display() {
    _widgets.current_version_label->setText(_version.ver);
    _widgets.current_hash_label->setText(_version.sha_hash);
    _enable_program_button(_widgets.path_edit->text());
}

void NetworkInfoFlow::program_clicked() {
    if (!_device_mgr_worker) return;  // only between a dead device manager and its replacement
    emit update_starting();
    _device_mgr_worker->network_info_update(_widgets.path_edit->text().trimmed());
}

// ---- Download -----------------------------------------------------------------------------

void NetworkInfoFlow::ask_folder() {
    const QString folder =
        QFileDialog::getExistingDirectory(_window.widget, QStringLiteral("Select folder for network info"));
    if (folder.isEmpty()) return;
    // The progress window first: a tool that cannot start reports its end within this call,
    // and that report must find the window to close.
    emit download_starting(QStringLiteral("Downloading network info"));
    _downloader->set_output_folder(folder);
}

void NetworkInfoFlow::_download_done(int status) {
    emit download_ended();
    tw::logging::print_stdout(QStringLiteral("Network info download finished with status: %1").arg(status));
}
