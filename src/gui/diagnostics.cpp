#include "gui/diagnostics.h"

#include "support/logging.h"

#include <QAction>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMainWindow>
#include <QStatusBar>

namespace {
const tw::Logger logger(QStringLiteral("MainWindow"));

QString or_none(const QString& text) { return text.isEmpty() ? QStringLiteral("none") : text; }
}  // namespace

QString current_log_folder() {
    const QString file = tw::logging::log_file_path();
    return file.isEmpty() ? tw::logging::default_log_folder() : QFileInfo(file).absolutePath();
}

QString why_not_idle(std::optional<UIState> state) {
    if (state == UIState::ConnectedIdle) return {};
    return state == UIState::Working ? QStringLiteral("An operation is running")
                                     : QStringLiteral("No tracker connected");
}

BoxCause connect_failure_cause(const QString& port, const QString& system_reason) {
    bool denied = system_reason.contains(QStringLiteral("Permission denied"), Qt::CaseInsensitive);
#ifdef Q_OS_UNIX
    const QFileInfo node(port);
    if (system_reason.isEmpty() && node.exists() && !(node.isReadable() && node.isWritable())) denied = true;
#endif
    if (denied)
        return {.informative = QStringLiteral("Permission denied on %1. %2").arg(port, README_NO_ROOT_HINT),
                .details = system_reason};
    return {.informative = {}, .details = system_reason};
}

QString diagnostics_text(const DiagnosticsInfo& info, const QStringList& log_lines) {
    QStringList lines;
    lines << QStringLiteral("Program version: %1").arg(or_none(info.program_version));
    lines << QStringLiteral("Tracker: %1").arg(or_none(info.device));
    lines << QStringLiteral("Serial number: %1").arg(or_none(info.serial_number));
    lines << QStringLiteral("Port: %1").arg(or_none(info.port));
    for (const auto& [name, value] : info.versions) lines << QStringLiteral("%1: %2").arg(name, value);
    const QString log_file = tw::logging::log_file_path();
    lines << QStringLiteral("Log file: %1").arg(or_none(log_file));
    lines << QStringLiteral("Run: %1").arg(tw::logging::run_header());  // Qt and the system, as the log file starts
    lines << QString() << QStringLiteral("Last %1 log lines:").arg(log_lines.size());
    lines << log_lines;
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

DiagnosticsActions::DiagnosticsActions(QAction* open_log_folder, QAction* copy_diagnostics, InfoSource info,
                                       QMainWindow* window)
    : QObject(window),
      _window(window),
      _info(std::move(info)),
      _open_url([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {
    connect(open_log_folder, &QAction::triggered, this, &DiagnosticsActions::open_log_folder);
    connect(copy_diagnostics, &QAction::triggered, this, &DiagnosticsActions::copy_diagnostics);
}

void DiagnosticsActions::open_log_folder() {
    const QString folder = current_log_folder();
    QDir().mkpath(folder);  // so that the file manager has something to open before the first run's log
    if (_open_url(QUrl::fromLocalFile(folder))) return;
    logger.warning(QStringLiteral("Could not open the log folder %1").arg(folder));
    // As Download Firmware without a browser: the path, to open or send by other means.
    display_copyable(_window, QStringLiteral("Open log folder"),
                     QStringLiteral("The file manager could not be opened. The log folder is:"), folder);
}

void DiagnosticsActions::copy_diagnostics() {
    QGuiApplication::clipboard()->setText(diagnostics_text(_info(), tw::logging::recent_lines()));
    _window->statusBar()->showMessage(QStringLiteral("Diagnostics copied to the clipboard"), STATUS_MESSAGE_MS);
}
