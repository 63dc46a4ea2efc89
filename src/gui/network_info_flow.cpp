#include "gui/network_info_flow.h"

#include "gui/common_dialogs.h"
#include "gui/diagnostics.h"
#include "support/logging.h"

#include <QFileInfo>

NetworkInfoFlow::NetworkInfoFlow(Context context, const QString& tool_path, QObject* parent)
    : QObject(parent), _context(std::move(context)), _downloader(std::make_unique<NetworkInfo>()) {
    _downloader->set_tool_path(tool_path);
    connect(_downloader.get(), &NetworkInfo::request_folder, this, &NetworkInfoFlow::_ask_folder);
    connect(_downloader.get(), &NetworkInfo::download_finished, this, &NetworkInfoFlow::_download_done);
    connect(_downloader.get(), &NetworkInfo::set_file_path, this, &NetworkInfoFlow::set_path);
    _update_reasons();
    _published = _page;
}

NetworkInfoFlow::~NetworkInfoFlow() = default;

void NetworkInfoFlow::set_device(Device device) { _device = std::move(device); }

void NetworkInfoFlow::_publish() {
    if (_page == _published) return;
    _published = _page;
    emit page_changed();
}

QString NetworkInfoFlow::download_address_problem(const QString& address) {
    if (address.isEmpty())
        return QStringLiteral(
                   "No network info server is set. Set %1 to the server's https address and start the "
                   "application again.")
            .arg(QLatin1String(NetworkInfo::URL_VAR));
    if (!NetworkInfo::is_download_address(address))
        return QStringLiteral(
                   "%1 is not an https address. Set it to the network info server's https address and start "
                   "the application again.")
            .arg(QLatin1String(NetworkInfo::URL_VAR));
    return {};
}

QString NetworkInfoFlow::_download_address() const {
    if (_context.download_address) return _context.download_address();
    return qEnvironmentVariable(NetworkInfo::URL_VAR);
}

void NetworkInfoFlow::_update_reasons() {
    const QString path = _page.path.trimmed();
    // The button's rule (a file, connected and idle), with the reason in its tooltip; the size
    // is checked when it is pressed, as the file may change in between.
    if (path.isEmpty()) _page.why_no_program = QStringLiteral("No file chosen");
    else if (!QFileInfo(path).isFile()) _page.why_no_program = QStringLiteral("The file does not exist");
    else _page.why_no_program = why_not_idle(_context.state());
    // A download needs no tracker, only a server to ask.
    _page.why_no_download = download_address_problem(_download_address());
}

void NetworkInfoFlow::set_path(const QString& text) {
    _page.path = text;
    _update_reasons();
    _publish();
}

void NetworkInfoFlow::refresh_display() {
    _page.current_version = _version.ver;
    _page.current_hash = _version.sha_hash;
    _update_reasons();
    _publish();
}

void NetworkInfoFlow::program_clicked() {
    const QString path = _page.path.trimmed();
    if (const QString problem = NetworkInfo::file_problem(path); !problem.isEmpty()) {
        tw::Logger(QStringLiteral("MainWindow"))
            .warning(QStringLiteral("Network info file %1 refused: %2").arg(path, problem));
        display_error(_context.dialog_parent, QStringLiteral("This network info file cannot be programmed"),
                      {.informative = problem, .details = {}});
        return;
    }
    // Refused only between a dead device manager and its replacement.
    if (!_device.start_update || !_device.start_update(path)) return;
    // The request is queued: the device manager's reports reach this thread only after this.
    emit update_starting();
}

// ---- Download -----------------------------------------------------------------------------

void NetworkInfoFlow::download_clicked() {
    _update_reasons();
    _publish();
    if (!_page.why_no_download.isEmpty()) return;  // the button says why
    _downloader->start_download();
}

void NetworkInfoFlow::_ask_folder() {
    const QString folder = _context.choose_folder ? _context.choose_folder() : QString();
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
