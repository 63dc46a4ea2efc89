#pragma once
// The Help menu's two aids for a technician reporting a problem: the log folder opened in the
// file manager (or shown to copy where none opens), and a diagnostics text on the clipboard to
// paste into a report.

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

#include "gui/common_dialogs.h"
#include "gui/window_state.h"

class QAction;
class QMainWindow;

// Why a button that needs a connected, idle window is disabled in `state` ("No tracker
// connected", "An operation is running"); empty when connected and idle.
QString why_not_idle(std::optional<UIState> state);

// What a "Failed to connect to device" box says under its text. `system_reason` is the port's
// own failure text when known; without it a port the user may not open on Linux or macOS counts as
// "Permission denied" (the usual cause: the user is not in the group that owns the port).
BoxCause connect_failure_cause(const QString& port, const QString& system_reason = {});
inline const QString README_NO_ROOT_HINT =
    QStringLiteral("See \"Using a tracker on Linux without root\" in the README to allow it.");

// The folder the log is written to, else where the window's log would go.
QString current_log_folder();

// What the window knows about itself and the tracker at the moment of copying.
struct DiagnosticsInfo {
    QString program_version;
    QString port;                             // empty while no tracker is held
    QString device;                           // the tracker's name as listed
    QString serial_number;                    // its USB serial number, when the port lists one
    QList<QPair<QString, QString>> versions;  // every version and hash shown, in display order
};

// The clipboard text: the fields, the run's description (Qt, the system), then the log's last
// lines as the log file has them, times included.
QString diagnostics_text(const DiagnosticsInfo& info, const QStringList& log_lines);

class DiagnosticsActions : public QObject {
    Q_OBJECT
public:
    using InfoSource = std::function<DiagnosticsInfo()>;
    using UrlOpener = std::function<bool(const QUrl&)>;  // QDesktopServices::openUrl; tests replace it

    // `window`: the parent, whose status bar confirms the copy and over which a box opens.
    DiagnosticsActions(QAction* open_log_folder, QAction* copy_diagnostics, InfoSource info, QMainWindow* window);
    void set_url_opener(UrlOpener opener) { _open_url = std::move(opener); }

    // Without a file manager to open it, a box shows the folder's path with a Copy button.
    void open_log_folder();
    // Says so in the status bar.
    void copy_diagnostics();
    static constexpr int STATUS_MESSAGE_MS = 5000;

private:
    QMainWindow* _window;
    InfoSource _info;
    UrlOpener _open_url;
};
