#pragma once
// The controller of the window's modem firmware page. The user names a package (.zip) or a
// single image (.cbor full, .bin delta); the flow has it inspected off the GUI thread, settles on
// one image (asking when a package offers a full and a matching delta image) and keeps that as
// the selection, tied to the modem version the device reported at the time. "Update Modem" checks
// the selection against the device firmware, asks before installing the version the modem already
// runs or an older one, and hands it to the device manager.
//
// What the page shows and allows is a ModemFwPage, free of widgets: ModemFwView binds it to the
// window's widgets, and tests drive the flow without a window. The flow logs on the window's
// channel; the window tells it the device's versions and asks it to refresh whenever its state
// changes.

#include "device/device_types.h"
#include "device/files/modem_fw_package.h"
#include "gui/window_state.h"
#include "support/logging.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class ModemFwFileWorker;
class QWidget;
struct ModemFwFileInfo;

// The modem update the user has settled on. Owns the package's unpacked files: dropping the
// selection removes them.
struct ModemFwSelection {
    QString path;  // the image to send: the chosen file itself, or a file inside tmpdir
    ModemFwKind kind = ModemFwKind::Full;
    std::optional<QString> expected_version;      // the version the image installs
    std::optional<QString> resolved_for_version;  // the device's modem version when chosen
    ModemFwTempDir tmpdir;                        // owns nothing for a single file

    QString describe() const;
};

// What the modem page shows and what it lets the user do.
struct ModemFwPage {
    QString path;                                     // the file field's text
    QString current_version = QStringLiteral("N/A");  // the modem version the device reported
    QString detected;                                 // what the named file was found to be, or why its selection went
    bool can_choose_file = false;                     // the file field and its Browse button
    QString why_no_update;                            // empty when "Update Modem" may be pressed

    bool operator==(const ModemFwPage&) const = default;
};

class ModemFwFlow : public QObject {
    Q_OBJECT
public:
    // What the flow reads from the window: its state and the device firmware version it shows.
    struct Context {
        QWidget* dialog_parent = nullptr;  // parent of the flow's boxes
        std::function<std::optional<UIState>()> state;
        std::function<QString()> user_fw_version;
    };
    // What the flow asks of the device manager.
    struct Device {
        // The newest modem version the device firmware supports; absent when unknown.
        std::function<std::optional<VersionTriple>()> supported_modem_version;
        // Queues the update; false when no device manager takes requests just now.
        std::function<bool(const QString& path, ModemFwKind kind, const std::optional<QString>& expected_version)>
            start_update;
    };

    explicit ModemFwFlow(Context context, QObject* parent = nullptr);
    ~ModemFwFlow() override;

    // The window hands over its device manager (again after a restart of the worker).
    void set_device(Device device);

    const ModemFwPage& page() const { return _page; }
    const std::optional<ModemFwSelection>& selection() const { return _selection; }
    bool update_in_progress() const { return _update_in_progress; }

    const ModemFwVersion& modem_fw_version() const { return _modem_fw_version; }
    // The device's report; "N/A" again on disconnect. Neither refreshes the page.
    void set_modem_fw_version(const QString& version) { _modem_fw_version.ver = version; }
    void forget_modem_fw_version() { _modem_fw_version = ModemFwVersion{}; }

    // The file field's text changed (typing included).
    void set_path(const QString& text);
    // After a change of the window's state or of the device's modem version.
    void refresh_display();
    void program_clicked();
    // From the end reports of every device update: ends a modem update, if one was running.
    void finish_update_if_active();
    // Stops the inspection worker and discards the selection with its files (window close).
    void shut_down();

    ModemFwFileWorker* file_worker() const { return _file_worker; }

signals:
    void page_changed();
    // The update was handed over: the window enters UIState::Working and opens its progress window.
    // `path`: the image written; `expected_version`: the modem version it brings, when known.
    void update_starting(const QString& path, ModemFwKind kind, const std::optional<QString>& expected_version);

private:
    void _start_file_worker();
    void _on_file_worker_finished(ModemFwFileWorker* worker);
    std::optional<QString> _current_modem_version_or_none() const;
    std::optional<QString> _current_user_fw_version_or_none() const;
    void _on_file_info(const ModemFwFileInfo& info);
    void _refuse_unreadable(const ModemFwFileInfo& info);
    void _resolve_zip(const ModemFwFileInfo& info, const std::optional<QString>& current_version);
    void _resolve_single_file(const ModemFwFileInfo& info, const std::optional<QString>& current_version);
    void _apply_candidate(const ModemFwCandidate& candidate, const std::optional<QString>& current_version,
                          ModemFwTempDir tmpdir, const QString& note = {});
    // Asks before a risky image goes to the modem; true when the update may go on.
    bool _confirm_version(const QString& path, ModemFwKind kind, const std::optional<QString>& expected_version);
    void _cleanup_tmpdir();
    void _reset_selection();
    void _update_why_no_update();
    void _tell_incompatibility_now();
    bool _selection_still_stands(const QString& path) const;
    void _publish();

    tw::Logger _logger{QStringLiteral("MainWindow")};
    Context _context;
    Device _device;
    ModemFwFileWorker* _file_worker = nullptr;
    ModemFwPage _page;
    ModemFwPage _published;

    ModemFwVersion _modem_fw_version;
    // The trimmed text whose inspection is pending or whose selection stands: a change that
    // leaves it the same (blanks around it) keeps both and inspects nothing. Cleared with the
    // selection and when an inspection ends without one, so naming the file again inspects it again.
    std::optional<QString> _named_path;
    std::optional<ModemFwSelection> _selection;
    bool _update_in_progress = false;
};
