#pragma once
// The main window: one class, its flows split over main_window*.cpp files:
//   main_window.cpp               construction, settings, title, close
//   main_window_connection.cpp    state machine, port list, connection reports, workers, progress window
//   main_window_firmware.cpp      firmware panels, "Program", update end reports, download page
//   main_window_modem.cpp         modem firmware flow
//   main_window_network_info.cpp  network info flow, show_info / show_error
// Each flow keeps its members in a block of its own below.

#include "device/files/modem_fw_package.h"
#include "device/network_info.h"
#include "device/workers/port_scan_worker.h"
#include "gui/firmware_input_panel.h"
#include "gui/held_device.h"
#include "gui/theme.h"
#include "support/logging.h"

#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class ConfigTab;
class DeviceManagerWorker;
class ProgressDialog;
class QLineEdit;
class QSettings;
namespace Ui {
class MainWindow;
}

// The window's state: every stateful control follows it (update_ui_state).
enum UIState : int { DISCONNECTED = 0, WORKING = 1, CONNECTED_IDLE = 2 };

// ---- Modem firmware flow: records (main_window_modem.cpp) ----

// The modem update the user has settled on. Owns the package's unpacked files: dropping the
// selection removes them.
struct ModemFwSelection {
    QString path;  // the image to send: the chosen file itself, or a file inside tmpdir
    ModemFwKind kind = ModemFwKind::FULL;
    std::optional<QString> expected_version;      // the version the image installs
    std::optional<QString> resolved_for_version;  // the device's modem version when chosen
    ModemFwTempDir tmpdir;                        // owns nothing for a single file

    QString describe() const;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();
    ~MainWindow() override;

    // ---- Frame: settings, title (main_window.cpp) ----
    void load_settings();
    void write_settings();
    void apply_versioned_title();
    static QString resource_path(const QString& relative);

    Ui::MainWindow* ui() const { return _ui.get(); }
    QString last_browsed_path() const { return _last_browsed_path; }

    tw::Logger logger{QStringLiteral("MainWindow")};

    // ---- State machine and connection flow (main_window_connection.cpp) ----
    void update_ui_state(std::optional<UIState> new_state = std::nullopt);
    std::optional<UIState> state() const { return _state; }
    void refresh_ui();
    void update_devices_list(const QList<FoundDevice>& device_ports);
    void port_selected(int index);
    void on_device_disconnect();
    void fw_input_validation_event(UpdateableFw fw_img, bool valid);
    void color_scheme_changed(ColorScheme scheme);

    void create_progress_dialog(const QString& label);
    void update_progress_dialog(std::optional<int> min = std::nullopt, std::optional<int> max = std::nullopt,
                                std::optional<int> value = std::nullopt, std::optional<QString> label = std::nullopt);
    void close_progress_dialog();

    PortScanWorker* port_scan_worker = nullptr;
    DeviceManagerWorker* device_mgr_worker = nullptr;
    ProgressDialog* progress_dialog = nullptr;  // the one made last; absent until the first

    // ---- Firmware update flow (main_window_firmware.cpp) ----
    static inline const QString FIRMWARE_DOWNLOAD_URL_KEY = QStringLiteral("firmware_download_url");
    static inline const QString DEFAULT_FIRMWARE_DOWNLOAD_URL = QStringLiteral("https://www.quorvel.com/binaries");
    static QString fw_display_name(UpdateableFw fw);

    using PanelOp = std::function<std::optional<bool>(UpdateableFw, FirmwareInputPanel*)>;
    using PanelCombine = std::function<bool(const QList<std::optional<bool>>&)>;
    // Applies op to each panel, UpdateableFw::USER_FW first; folds the results with combine_fn when given
    // (dropping absent results first when asked), else gives nothing.
    std::optional<bool> fw_input_for_each(const PanelOp& op, const PanelCombine& combine_fn = {},
                                          bool strip_none_fields_before_combine = false);
    FirmwareInputPanel* fw_input_panel(UpdateableFw img) const;
    template <typename Op>
    auto fw_input_do(UpdateableFw img, Op&& op) {
        return op(fw_input_panel(img));
    }
    QList<UpdateableFw> get_matching_firmware();
    void program_clicked();
    void refresh_firmware_display();
    void download_binaries_clicked();
    QUrl firmware_download_url() const;

    QMap<UpdateableFw, FwInfo> fw_update_data;

    // ---- Modem firmware flow (main_window_modem.cpp) ----
    void refresh_modem_update_display();
    void program_modem_fw_clicked();

    ModemFwVersion modem_fw_version;

    // ---- Network info flow (main_window_network_info.cpp) ----
    void refresh_network_info_display();
    void program_network_info_clicked();
    void ask_folder_for_network_info();
    void network_download_done(int status);
    void set_network_info_file_path(const QString& path);
    void show_info(const QString& msg);
    void show_error(const QString& msg);

    NetworkInfoVersion network_info_version;
    std::unique_ptr<NetworkInfo> network_info;  // the downloader, made during construction

signals:
    void request_config_refresh();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    friend class TestMainWindow;

    // ---- Frame ----
    void init_ui();
    void _find_file(const QString& title, QLineEdit* lineEditWidget, const QString& filter);
    static std::unique_ptr<QSettings> _open_settings();

    std::unique_ptr<Ui::MainWindow> _ui;
    QString _last_browsed_path;
    ColorScheme _color_scheme = ColorScheme::Unknown;

    // ---- State machine and connection flow ----
    void connect_handlers();
    void start_workers();
    void create_port_scan_worker();
    void create_device_mgr_worker();
    void port_scan_worker_found_devices(const QList<FoundDevice>& devices);
    void port_scan_worker_finished(PortScanWorker* worker);
    void device_mgr_worker_finished(DeviceManagerWorker* worker);
    void _fail_operation_of_dead_device_mgr();
    void device_mgr_worker_progress_msg(const QString& msg);
    void device_mgr_worker_connected();
    void device_mgr_worker_connect_failed();
    void device_mgr_worker_disconnected();
    void device_mgr_worker_current_fw_info(UpdateableFw fw_img, const FwInfo& fw_info);
    void device_mgr_worker_modem_fw_version(const ModemFwVersion& version);
    void device_mgr_worker_network_info_version(const NetworkInfoVersion& version);
    void device_mgr_worker_notice(const QString& msg);

    std::optional<UIState> _state;
    QList<FoundDevice> _port_list;
    int _port_combobox_offset = 0;
    HeldDevice _held_device;  // the tracker connected, or being connected to

    // ---- Firmware update flow ----
    void init_fw_update();
    void device_mgr_worker_update_progress(int min_value, int total_bytes, int current_bytes);
    void device_mgr_worker_update_complete(const QString& status_msg);
    void device_mgr_worker_update_failed(const QString& status_msg);

    QMap<UpdateableFw, bool> _fw_selected_image_validated;

    // ---- Modem firmware flow ----
    friend class TestMainWindowModem;

    void init_modem_fw_update();
    std::optional<QString> _current_modem_version_or_none() const;
    std::optional<QString> _current_user_fw_version_or_none() const;
    void _on_modem_fw_path_changed(const QString& path_str);
    void _resolve_modem_fw_zip(const QString& path, const std::optional<QString>& current_version);
    void _resolve_modem_fw_single_file(const QString& path, const std::optional<QString>& current_version);
    void _apply_modem_fw_candidate(const ModemFwCandidate& candidate, const std::optional<QString>& current_version,
                                   ModemFwTempDir tmpdir, const QString& note = {});
    void _cleanup_modem_fw_tmpdir();
    void _reset_modem_fw_selection();
    void _enable_update_modem_button();
    void _finish_modem_fw_update_if_active();

    std::optional<ModemFwSelection> _modem_fw_selection;
    bool _modem_fw_update_in_progress = false;

    // ---- Network info flow ----
    friend class TestMainWindowNetworkInfo;

    void _create_network_info_downloader();
    void init_network_info_update();
    void _connect_network_info_downloader();
    void _enable_network_info_program_button(const QString& text);

    // ---- Configuration tab glue (main_window_config.cpp) ----
    void _hand_device_mgr_to_config_tab(DeviceManagerWorker* worker);
    bool _config_tab_has_device_mgr() const;
    void _tell_config_tab_device_disconnected();
    void _connect_config_tab_handlers();

    // ---- Configuration tab (main_window_config.cpp) ----
public:
    ConfigTab* config_tab() const { return _config_tab; }
    void on_config_progress(const QString& msg);
    void on_config_file_update_progress(int min_value, int max_value, int current_value);
    void on_config_complete(const QString& msg);
    void on_config_value_read(const QString& key, const QString& value);
    void on_config_updated(const QString& key, const QString& value);
    void on_config_failed(const QString& key, const QString& error);

private:
    void _create_config_tab();  // construction: appended to tabWidgetLeft as "Configuration"
    void _leave_working_after_config();
    ConfigTab* _config_tab = nullptr;
};
