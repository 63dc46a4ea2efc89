#pragma once
// The window's network info flow: downloading a fresh network info file with the downloader
// (the tool runs as a child process) and programming a file into the device through the device
// manager. The flow works on the window's own widgets and logs on the window's channel; the
// downloader's messages go to the window's message handlers, which the window wires itself.

#include "device/files/network_info.h"
#include "gui/window_state.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class DeviceManagerWorker;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

class NetworkInfoFlow : public QObject {
    Q_OBJECT
public:
    struct Widgets {
        QLineEdit* path_edit = nullptr;  // lineEditNetworkInfoFile
        QPushButton* browse_button = nullptr;
        QPushButton* program_button = nullptr;
        QPushButton* download_button = nullptr;
        QLabel* current_version_label = nullptr;
        QLabel* current_hash_label = nullptr;
    };
    struct Window {
        QWidget* widget = nullptr;  // parent of the folder dialog
        std::function<std::optional<UIState>()> state;
    };

    // tool_path: where the downloader finds the network info tool.
    NetworkInfoFlow(Window window, Widgets widgets, const QString& tool_path, QObject* parent = nullptr);
    ~NetworkInfoFlow() override;

    void set_device_mgr_worker(DeviceManagerWorker* worker);
    NetworkInfo& downloader() const { return *_downloader; }

    const NetworkInfoVersion& version() const { return _version; }
    // The device's report; "N/A"/"N/A" again on disconnect. Neither refreshes the display.
    void set_version(const NetworkInfoVersion& version) { _version = version; }

    void refresh_display();
    void program_clicked();
    void ask_folder();

signals:
    // The update was handed over: the window enters UIState::Working and opens its progress window.
    void update_starting();
    // A download starts: the window opens a progress window with this label, without UIState::Working.
    void download_starting(const QString& label);
    // The download tool has ended: the window closes the progress window.
    void download_ended();

private:
    void _enable_program_button(const QString& text);
    void _download_done(int status);

    Window _window;
    Widgets _widgets;
    std::unique_ptr<NetworkInfo> _downloader;
    QPointer<DeviceManagerWorker> _device_mgr_worker;
    NetworkInfoVersion _version;
};
