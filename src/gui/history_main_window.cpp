// MainWindow: the update history's hooks. Each writing operation is begun where the window
// hands it to the device manager and ended in the end report's handler; the Help menu opens
// the history window.
#include "gui/main_window.h"

#include "gui/config_tab.h"
#include "gui/gui_defaults.h"
#include "gui/history_recording.h"
#include "gui/history_window.h"
#include "gui/modem_fw_flow.h"
#include "gui/network_info_flow.h"
#include "history/history_settings.h"
#include "ui_main_window.h"

#include <QFile>
#include <QMenu>
#include <QSettings>
#include <QStatusBar>

namespace {

// Gives an empty string when the VERSION resource cannot be opened; trimming drops the line end a
// text file usually closes with.
QString program_version() {
    QFile file(MainWindow::resource_path(QStringLiteral("VERSION")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

constexpr int HISTORY_WARNING_MS = 15000;

}  // namespace

// Needs the menu and the configuration tab to exist already, and must run before the first
// _begin_history, which uses _history unchecked.
void MainWindow::_create_history() {
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope, SETTINGS_ORG, SETTINGS_APP);
    const history::Resolved resolved = history::resolve_settings(settings, {}, program_version());
    // The recorder is built from the resolved settings even when they carry an error; the error
    // costs only a log line.
    _history = std::make_unique<WindowHistory>(resolved.settings);
    if (!resolved.error.isEmpty())
        _logger.warning(QStringLiteral("Update history: the history_url setting is not used: %1").arg(resolved.error));
    // Never in the way: a history that cannot be written is a line in the status bar and the log.
    connect(_history.get(), &WindowHistory::warning, this,
            [this](const QString& text) { statusBar()->showMessage(text, HISTORY_WARNING_MS); });

    auto* action = new QAction(QStringLiteral("Update history"), this);
    const QList<QAction*> help = _ui->menuHelp->actions();
    // Inserts before the entry just above About. With the entries Manual, separator, About,
    // indexOf gives 2 and value(1) is the separator, so the new action lands between Manual and
    // the separator. Were there no such entry, value() would give null and insertAction would
    // append.
    _ui->menuHelp->insertAction(help.value(help.indexOf(_ui->actionAbout) - 1), action);  // About stays last, apart
    action->setObjectName(QStringLiteral("actionUpdateHistory"));
    connect(action, &QAction::triggered, this, &MainWindow::show_history_window);

    // The configuration tab starts its imports itself, so their records are begun and ended from
    // its signals. No expected version is passed, which leaves the plan's image version empty.
    connect(&_config_tab->controller(), &ConfigTabController::import_started, this, [this](const QString& path) {
        _begin_history(WindowHistory::file_plan(history::Written::ConfigImport, path));
    });
    connect(&_config_tab->controller(), &ConfigTabController::import_ended, this,
            [this](int, int failed, const QString& problem) {
                // Success needs both no refused setting and no problem text. With 0 refused and a
                // problem, the problem alone is the cause; with 3 refused, the cause starts "3
                // setting(s) refused:" followed by the problem.
                if (failed == 0 && problem.isEmpty()) _history->succeeded();
                else if (failed == 0) _history->failed(problem);
                else _history->failed(QStringLiteral("%1 setting(s) refused: %2").arg(failed).arg(problem));
            });
}

// Each call opens a new window that does not block the main one. It is deleted when closed, so no
// pointer to it is kept. The held tracker's serial is only proposed as a filter; with no tracker
// held the field starts empty.
void MainWindow::show_history_window() {
    const QString serial = _held_device.device() ? _held_device.device()->serial : QString();
    auto* window = new HistoryWindow(_history->recorder(), serial, this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
}

// Reads the versions the models hold at the moment of the call. Versions still unknown are left
// out: with device_fw 1.2.0 and modem_fw 3.4 known, parts holds "device_fw 1.2.0" and "modem_fw
// 3.4" and nothing for the other two.
QString MainWindow::_history_versions() const {
    const QList<std::pair<QString, QString>> versions{
        {QStringLiteral("device_fw"), _firmware_tab->model().device_firmware(UpdateableFw::UserFw).ver},
        {QStringLiteral("ble_fw"), _firmware_tab->model().device_firmware(UpdateableFw::BleFw).ver},
        {QStringLiteral("modem_fw"), _modem_fw_flow->modem_fw_version().ver},
        {QStringLiteral("network_info"), _network_info_flow->version().ver}};
    QStringList parts;
    for (const auto& [key, version] : versions)
        if (!version.isEmpty()) parts << QStringLiteral("%1 %2").arg(key, version);
    return history::joined(parts);
}

void MainWindow::_begin_history(history::Record plan, std::function<bool()> other_version) {
    // Serial and port are copied when the operation begins, so the record keeps naming this
    // tracker if it is let go before the end.
    if (const std::optional<FoundDevice>& device = _held_device.device()) {
        plan.serial = device->serial;
        plan.port = device->port;
    }
    // The versions are passed as a function, not as text, because WindowHistory asks twice: before
    // the operation and again at its end.
    _history->begin(
        std::move(plan), [this] { return _history_versions(); }, std::move(other_version));
}

void MainWindow::_begin_firmware_history(const std::optional<QString>& path_user_app,
                                         const std::optional<QString>& path_ble) {
    QList<WindowHistory::ImageFile> images;
    QList<std::pair<UpdateableFw, QString>> expected;
    for (const auto& [fw, path] :
         {std::pair{UpdateableFw::UserFw, path_user_app}, std::pair{UpdateableFw::BleFw, path_ble}}) {
        // A missing or empty path means this image is not being written, so it enters neither the
        // plan nor the later comparison.
        if (!path || path->isEmpty()) continue;
        // As the panel shows the file's.
        const FirmwareTabModel::Choice chosen = _firmware_tab->model().choice(fw);
        const QString version = chosen.version ? chosen.version->to_display() : QStringLiteral("N/A");
        images.append(
            {.what = fw == UpdateableFw::UserFw ? history::Written::DeviceFirmware : history::Written::BleFirmware,
             .path = *path,
             .version = version,
             .hash = chosen.hash});
        // The version is kept by value for the check at the end; the panel's choice may have
        // changed by then.
        expected.append({fw, version});
    }
    _begin_history(WindowHistory::firmware_plan(images), [this, expected] {
        // Runs when success is reported, against the model's device versions of that moment, so
        // these must be updated before succeeded() is called. One differing image is enough for
        // true.
        for (const auto& [fw, version] : expected)
            if (!modem_fw_package::versions_equal(_firmware_tab->model().device_firmware(fw).ver, version)) return true;
        return false;
    });
}
