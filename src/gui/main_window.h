#pragma once
// The main window: the frame, the state machine and the glue between the device manager, the
// flows and the forms, split over main_window*.cpp files:
//   main_window.cpp               construction, settings, title, close
//   main_window_connection.cpp    state machine, port list, connection reports, workers, progress window
//   main_window_firmware.cpp      the firmware tab's wiring: its update's start, every update's end
//   main_window_config.cpp        the configuration tab's reports
//   main_window_flows.cpp         the modem firmware and network info flows' wiring
// Each tab's behaviour is a controller of its own over a widget-free model: the firmware tab
// (FirmwareTabController), the configuration tab (ConfigTab), the modem firmware flow
// (ModemFwFlow) and the network info flow (NetworkInfoFlow). The window keeps the menu, the
// state machine and the wiring; tests reach it through its widgets, its workers' signals and
// the controllers.

#include "device/session/device_wait.h"
#include "device/workers/port_scan_worker.h"
#include "gui/firmware_tab_controller.h"
#include "gui/held_device.h"
#include "gui/theme.h"
#include "gui/window_state.h"
#include "support/logging.h"

#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

struct BoxCause;
class ConfigTab;
struct DiagnosticsInfo;
class DeviceManagerWorker;
class ModemFwFlow;
class NetworkInfoFlow;
class ProgressDialog;
struct ProgressWait;
class QLineEdit;
class QSettings;
class WindowHistory;
namespace history {
struct Record;
}
namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();
    ~MainWindow() override;

    static QString resource_path(const QString& relative);
    // The folder a file dialog opens in next; it changes with every browse, with no widget showing it.
    QString last_browsed_path() const { return _last_browsed_path; }

    // ---- State machine and connection flow (main_window_connection.cpp) ----
    std::optional<UIState> state() const { return _state; }
    // The trackers the selector lists, in its order.
    const QList<FoundDevice>& listed_trackers() const { return _port_list; }

    // The device manager's shorter waits (a port settling) pass unshown: a line that flashes up
    // for a second tells nothing.
    static constexpr std::chrono::seconds MIN_SHOWN_WAIT{2};

    // Settings of the reconnect after a reset (read when the device manager starts): the start
    // of the tracker's boot banner, and whether to wait the fixed times instead.
    static inline const QString BOOT_BANNER_KEY = QStringLiteral("boot_banner");
    static inline const QString FIXED_RESET_WAITS_KEY = QStringLiteral("fixed_reset_waits");

    // ---- Firmware tab (main_window_firmware.cpp) ----
    FirmwareTabController& firmware_tab() const { return *_firmware_tab; }

    // ---- Modem firmware and network info flows (main_window_flows.cpp) ----
    ModemFwFlow& modem_fw_flow() const { return *_modem_fw_flow; }
    NetworkInfoFlow& network_info_flow() const { return *_network_info_flow; }

    // The question asked when the window is closed during an operation.
    static inline const QString STOP_QUESTION = QStringLiteral("An update is running. Stop it after the current step?");

signals:
    void request_config_refresh();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The window's log, written from each of its main_window*.cpp files.
    tw::Logger _logger{QStringLiteral("MainWindow")};

    // ---- Frame ----
    void init_ui();
    void load_settings();
    void write_settings();
    void apply_versioned_title();
    DiagnosticsInfo diagnostics_info() const;  // for the Help menu's "Copy diagnostics"
    void color_scheme_changed(ColorScheme scheme);
    void _find_file(const QString& title, QLineEdit* lineEditWidget, const QString& filter);
    static std::unique_ptr<QSettings> _open_settings();

    void _apply_title();

    std::unique_ptr<Ui::MainWindow> _ui;
    QString _title_base;       // the program's name and version
    QString _program_version;  // from the VERSION file; empty when it could not be read
    QString _last_browsed_path;
    ColorScheme _color_scheme = ColorScheme::Unknown;

    // ---- State machine and connection flow ----
    void update_ui_state(std::optional<UIState> new_state = std::nullopt);
    void connect_handlers();
    void start_workers();
    void create_port_scan_worker();
    void create_device_mgr_worker();
    // A worker's thread has ended: a worker that was still meant to run is replaced.
    void port_scan_worker_finished(PortScanWorker* worker);
    void device_mgr_worker_finished(DeviceManagerWorker* worker);
    void refresh_ui();
    void update_devices_list(const QList<FoundDevice>& device_ports);
    void port_selected(int index);
    void on_device_disconnect();

    // ---- Progress window ----
    void create_progress_dialog(const QString& label);
    void update_progress_dialog(std::optional<int> min = std::nullopt, std::optional<int> max = std::nullopt,
                                std::optional<int> value = std::nullopt, std::optional<QString> label = std::nullopt);
    void close_progress_dialog();
    // The progress window's wait and step lines (nothing while no progress window is open).
    void show_progress_wait(const ProgressWait& wait);
    void set_progress_step(int n, int total, const QString& what = QString());
    void clear_progress_wait();

    void port_scan_worker_found_devices(const QList<FoundDevice>& devices);
    void _fail_operation_of_dead_device_mgr();
    void device_mgr_worker_progress_msg(const QString& msg);
    void device_mgr_worker_connected();
    void device_mgr_worker_connect_failed(const QString& cause);
    void device_mgr_worker_disconnected();
    void device_mgr_worker_unplugged(const QString& text, const QString& cause);
    void device_mgr_worker_current_fw_info(UpdateableFw fw_img, const FwInfo& fw_info);
    void device_mgr_worker_modem_fw_version(const ModemFwVersion& version);
    void device_mgr_worker_network_info_version(const NetworkInfoVersion& version);
    void device_mgr_worker_notice(const QString& msg);
    void device_mgr_worker_wait_started(const DeviceWait& wait);
    void device_mgr_worker_wait_ended();
    void device_mgr_worker_operation_step(int n, int total, const QString& what);

    PortScanWorker* _port_scan_worker = nullptr;
    DeviceManagerWorker* _device_mgr_worker = nullptr;
    ProgressDialog* _progress_dialog = nullptr;  // the one made last; absent until the first
    std::optional<UIState> _state;
    QList<FoundDevice> _port_list;
    int _port_combobox_offset = 0;
    HeldDevice _held_device;          // the tracker connected, or being connected to
    QList<FoundDevice> _last_report;  // the port scan's, as it came

    // The tracker that was connected when its port went away. Its selector entry stays, marked,
    // until it is listed again (then the window connects to it again by itself) or the user
    // picks something else.
    struct UnpluggedTracker {
        FoundDevice device;
        bool left_the_list = false;  // a report has been without it since
        bool replayed = false;       // the report from before the unplug has been shown again
    };
    std::optional<UnpluggedTracker> _unplugged;
    // Takes the unplugged tracker out of `report` while it is still listed as it was; the
    // tracker as listed again once it is back.
    std::optional<FoundDevice> _follow_unplugged(QList<FoundDevice>& report);
    void _add_unplugged_entry();

    // ---- Firmware tab ----
    void _create_firmware_tab();
    void refresh_firmware_display();
    void init_fw_update();
    void _connect_firmware_tab_handlers();
    void _hand_device_mgr_to_firmware_tab(DeviceManagerWorker* worker);
    void device_mgr_worker_update_progress(int min_value, int total_bytes, int current_bytes);
    // Every end report leaves UIState::Working and closes the progress window first.
    void _leave_update();
    void _on_update_ended(UpdateOutcome outcome, const QString& cause);

    std::unique_ptr<FirmwareTabController> _firmware_tab;

    // ---- Modem firmware and network info flows ----
    void _create_flows();
    // The general message handlers: each leaves UIState::Working and closes the progress window first.
    void show_info(const QString& msg);
    void show_error(const QString& msg);
    void show_error_with_cause(const QString& msg, const BoxCause& cause);
    void _connect_flow_handlers();
    void _hand_device_mgr_to_flows(DeviceManagerWorker* worker);
    // `component`: what the update changes, with the version the window shows of it.
    void _start_device_update(const UpdateSummary::Component& component);

    std::unique_ptr<ModemFwFlow> _modem_fw_flow;
    std::unique_ptr<NetworkInfoFlow> _network_info_flow;

    // ---- Closing during an operation (main_window.cpp) ----
    // Asked while UIState::Working: true when the close may go on now.
    bool _close_allowed_now();
    void _close_once_operation_ended(bool ended);
    void _close_after_boxes();
    void _close_once_boxes_are_answered();
    static constexpr int BOX_POLL_MS = 100;
    // The progress window's close while UIState::Working: the Stop question, and a stop only.
    void _stop_from_progress_window();
    struct StopAnswer {
        bool stop = false;
        bool operation_ended = false;  // while the question was open
    };
    // The Stop question; nothing while it is open already.
    std::optional<StopAnswer> _ask_stop();
    bool _stop_question_open = false;
    bool _update_stop_requested = false;  // by the progress window, until the operation ends
    quint64 _operations_ended = 0;

    enum class CloseRequest {
        None,
        AfterOperation,  // Stop was chosen: close once the operation has ended
        Now,             // the operation has ended: the close goes on once no box waits for an answer
    };
    CloseRequest _close_request = CloseRequest::None;

    // ---- Update history (history_main_window.cpp) ----
    // Help > Update history, with the connected tracker's serial number proposed.
    void show_history_window();
    void _create_history();
    // A writing operation begins on the held tracker; `other_version` is asked at its success.
    void _begin_history(history::Record plan, std::function<bool()> other_version = {});
    void _begin_firmware_history(const std::optional<QString>& path_user_app, const std::optional<QString>& path_ble);
    QString _history_versions() const;
    std::unique_ptr<WindowHistory> _history;

    // ---- Configuration tab glue (main_window_config.cpp) ----
    void _hand_device_mgr_to_config_tab(DeviceManagerWorker* worker);
    bool _config_tab_has_device_mgr() const;
    void _tell_config_tab_device_disconnected();
    void _connect_config_tab_handlers();

    // ---- Configuration tab (main_window_config.cpp) ----
    void on_config_progress(const QString& msg);
    void on_config_file_update_progress(int min_value, int max_value, int current_value);
    void on_config_complete(const QString& msg);
    void on_config_read_incomplete(int read, int total, const QString& informative, const QString& details);
    void on_config_value_read(const QString& key, const QString& value);
    void on_config_updated(const QString& key, const QString& value);
    void on_config_failed(const QString& key, const QString& error, const QString& cause = {});
    void _create_config_tab();  // construction: appended to tabWidgetLeft as "Configuration"
    void _leave_working_after_config();
    ConfigTab* _config_tab = nullptr;
};
