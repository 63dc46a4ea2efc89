/*
 * Drives the window's two network info jobs: programming a chosen file into the device and
 * downloading a fresh one. A finished path, whether typed or delivered by the downloader, passes
 * through the path edit, and each change of its text re-evaluates the program button. Pressing
 * that button checks the file, announces the update by signal and hands the path to the device
 * manager. A download runs from its button to the downloader, back here for a folder, then on to
 * the downloader, with signals that open and close the window's progress display.
 */
#include "gui/network_info_flow.h"

#include "device/workers/device_mgr_worker.h"
#include "gui/common_dialogs.h"
#include "gui/diagnostics.h"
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
    // textChanged also fires for setText, so a path delivered by the downloader updates the button
    // just as typing does.
    connect(_widgets.path_edit, &QLineEdit::textChanged, this, &NetworkInfoFlow::_enable_program_button);
    connect(_downloader.get(), &NetworkInfo::request_folder, this, &NetworkInfoFlow::ask_folder);
    connect(_downloader.get(), &NetworkInfo::download_finished, this, &NetworkInfoFlow::_download_done);
    connect(_downloader.get(), &NetworkInfo::set_file_path, _widgets.path_edit, &QLineEdit::setText);
}

NetworkInfoFlow::~NetworkInfoFlow() = default;

// Held in a QPointer, which turns null when the worker is destroyed; program_clicked relies on
// that.
void NetworkInfoFlow::set_device_mgr_worker(DeviceManagerWorker* worker) { _device_mgr_worker = worker; }

void NetworkInfoFlow::_enable_program_button(const QString& text) {
    const QString path = text.trimmed();
    // The button's rule (a file, connected and idle), with the reason in its tooltip; the size
    // is checked when it is pressed, as the file may change in between.
    QString why_not;
    // The first failing check supplies the tooltip, so a missing file is reported even while the
    // device is disconnected or busy.
    if (path.isEmpty()) why_not = QStringLiteral("No file chosen");
    else if (!QFileInfo(path).isFile()) why_not = QStringLiteral("The file does not exist");
    else why_not = why_not_idle(_window.state());
    enable_with_reason(_widgets.program_button, why_not);
}

void NetworkInfoFlow::refresh_display() {
    _widgets.current_version_label->setText(_version.ver);
    _widgets.current_hash_label->setText(_version.sha_hash);
    _enable_program_button(_widgets.path_edit->text());
}

void NetworkInfoFlow::program_clicked() {
    if (!_device_mgr_worker) return;  // only between a dead device manager and its replacement
    const QString path = _widgets.path_edit->text().trimmed();
    // An empty string means the file is acceptable; otherwise it is the reason, used for both the
    // log and the box.
    if (const QString problem = NetworkInfo::file_problem(path); !problem.isEmpty()) {
        tw::Logger(QStringLiteral("MainWindow"))
            .warning(QStringLiteral("Network info file %1 refused: %2").arg(path, problem));
        display_error(_window.widget, QStringLiteral("This network info file cannot be programmed"),
                      {.informative = problem, .details = {}});
        return;
    }
    emit update_starting();
    _device_mgr_worker->network_info_update(_widgets.path_edit->text().trimmed());
}

// ---- Download -----------------------------------------------------------------------------

void NetworkInfoFlow::ask_folder() {
    const QString folder =
        QFileDialog::getExistingDirectory(_window.widget, QStringLiteral("Select folder for network info"));
    // A cancelled dialog returns an empty string; leaving before the signal means no progress
    // window opens that nothing would close.
    if (folder.isEmpty()) return;
    // The progress window first: a tool that cannot start reports its end within this call,
    // and that report must find the window to close.
    emit download_starting(QStringLiteral("Downloading network info"));
    _downloader->set_output_folder(folder);
}

// Closes the progress window whatever the status; the status is only printed and changes nothing
// here.
void NetworkInfoFlow::_download_done(int status) {
    emit download_ended();
    tw::logging::print_stdout(QStringLiteral("Network info download finished with status: %1").arg(status));
}
