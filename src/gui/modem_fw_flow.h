#pragma once
// The window's modem firmware flow. The user names a package (.zip) or a single image (.cbor
// full, .bin delta); the flow has it inspected off the GUI thread, settles on one image (asking
// when a package offers a full and a matching delta image) and keeps that as the selection, tied
// to the modem version the device reported at the time. "Update Modem" checks the selection
// against the device firmware, asks before installing the version the modem already runs, and
// hands it to the device manager.
//
// The flow works on the window's own widgets and logs on the window's channel; the window
// tells it the device's versions and asks it to refresh whenever its state changes.

#include "device/device_types.h"
#include "device/files/modem_fw_package.h"
#include "gui/window_state.h"
#include "support/logging.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class DeviceManagerWorker;
class ModemFwFileWorker;
class QLabel;
class QLineEdit;
class QPushButton;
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

class ModemFwFlow : public QObject {
    Q_OBJECT
public:
    // The window's widgets the flow drives.
    struct Widgets {
        QLineEdit* path_edit = nullptr;  // lineEditModemFirmware
        QPushButton* browse_button = nullptr;
        QPushButton* program_button = nullptr;
        QLabel* detected_label = nullptr;         // labelModemUpdateDetected
        QLabel* current_version_label = nullptr;  // currentModemVer
    };
    // What the flow reads from the window: its state and the device firmware version it shows.
    struct Window {
        QWidget* widget = nullptr;  // parent of the flow's boxes
        std::function<std::optional<UIState>()> state;
        std::function<QString()> user_fw_version;
    };

    ModemFwFlow(Window window, Widgets widgets, QObject* parent = nullptr);
    ~ModemFwFlow() override;

    // The window hands over its device manager (again after a restart of the worker).
    void set_device_mgr_worker(DeviceManagerWorker* worker);

    const ModemFwVersion& modem_fw_version() const { return _modem_fw_version; }
    // The device's report; "N/A" again on disconnect. Neither refreshes the display.
    void set_modem_fw_version(const QString& version) { _modem_fw_version.ver = version; }
    void forget_modem_fw_version() { _modem_fw_version = ModemFwVersion{}; }

    // After a change of the window's state or of the device's modem version.
    void refresh_display();
    void program_clicked();
    // From the end reports of every device update: ends a modem update, if one was running.
    void finish_update_if_active();
    // Stops the inspection worker and discards the selection with its files (window close).
    void shut_down();

    ModemFwFileWorker* file_worker() const { return _file_worker; }

signals:
    // The update was handed over: the window enters UIState::Working and opens its progress window.
    // `path`: the image written; `expected_version`: the modem version it brings, when known.
    void update_starting(const QString& path, ModemFwKind kind, const std::optional<QString>& expected_version);

private:
    friend class TestMainWindowModem;

    void _start_file_worker();
    void _on_file_worker_finished(ModemFwFileWorker* worker);
    std::optional<QString> _current_modem_version_or_none() const;
    std::optional<QString> _current_user_fw_version_or_none() const;
    void _on_path_changed(const QString& path_str);
    void _on_file_info(const ModemFwFileInfo& info);
    void _resolve_zip(const ModemFwFileInfo& info, const std::optional<QString>& current_version);
    void _resolve_single_file(const ModemFwFileInfo& info, const std::optional<QString>& current_version);
    void _apply_candidate(const ModemFwCandidate& candidate, const std::optional<QString>& current_version,
                          ModemFwTempDir tmpdir, const QString& note = {});
    void _cleanup_tmpdir();
    void _reset_selection();
    void _enable_update_button();
    bool _selection_still_stands(const QString& path) const;

    tw::Logger logger{QStringLiteral("MainWindow")};
    Window _window;
    Widgets _widgets;
    QPointer<DeviceManagerWorker> _device_mgr_worker;
    ModemFwFileWorker* _file_worker = nullptr;

    ModemFwVersion _modem_fw_version;
    // The trimmed text whose inspection is pending or whose selection stands: a change that
    // leaves it the same (blanks around it) keeps both and inspects nothing. Cleared with the
    // selection and when an inspection ends without one, so naming the file again inspects it again.
    std::optional<QString> _named_path;
    std::optional<ModemFwSelection> _selection;
    bool _update_in_progress = false;
};
