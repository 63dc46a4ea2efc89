#pragma once
// The controller of the window's network info page: downloading a fresh network info file with
// the downloader (the tool runs as a child process) and programming a file into the device
// through the device manager.
//
// What the page shows and allows is a NetworkInfoPage, free of widgets: NetworkInfoView binds it
// to the window's widgets, and tests drive the flow without a window. The downloader's messages
// go to the window's message handlers, which the window wires itself.

#include "device/files/network_info.h"
#include "gui/window_state.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

// What the network info page shows and what it lets the user do.
struct NetworkInfoPage {
    QString path;  // the file field's text
    QString current_version = QStringLiteral("N/A");
    QString current_hash = QStringLiteral("N/A");
    QString why_no_program;   // empty when "Program" may be pressed
    QString why_no_download;  // empty when "Download" may be pressed

    bool operator==(const NetworkInfoPage&) const = default;
};

class NetworkInfoFlow : public QObject {
    Q_OBJECT
public:
    struct Context {
        QWidget* dialog_parent = nullptr;  // parent of the flow's boxes
        std::function<std::optional<UIState>()> state;
        // Asks where the download goes: a folder, or "" when the user cancels.
        std::function<QString()> choose_folder;
        // The download address the tool will find in its environment (NetworkInfo::URL_VAR);
        // read from this process's environment when not given.
        std::function<QString()> download_address;
    };
    struct Device {
        // Queues the update; false when no device manager takes requests just now.
        std::function<bool(const QString& path)> start_update;
    };

    // tool_path: where the downloader finds the network info tool.
    NetworkInfoFlow(Context context, const QString& tool_path, QObject* parent = nullptr);
    ~NetworkInfoFlow() override;

    void set_device(Device device);
    NetworkInfo& downloader() const { return *_downloader; }

    const NetworkInfoPage& page() const { return _page; }
    const NetworkInfoVersion& version() const { return _version; }
    // The device's report; "N/A"/"N/A" again on disconnect. Neither refreshes the page.
    void set_version(const NetworkInfoVersion& version) { _version = version; }

    // The file field's text changed.
    void set_path(const QString& text);
    void refresh_display();
    void program_clicked();
    void download_clicked();

    // Why "Download" cannot start with this download address; empty when it can.
    static QString download_address_problem(const QString& address);

signals:
    void page_changed();
    // The update was handed over: the window enters UIState::Working and opens its progress window.
    void update_starting();
    // A download starts: the window opens a progress window with this label, without UIState::Working.
    void download_starting(const QString& label);
    // The download tool has ended: the window closes the progress window.
    void download_ended();

private:
    void _ask_folder();
    void _download_done(int status);
    void _update_reasons();
    QString _download_address() const;
    void _publish();

    Context _context;
    Device _device;
    std::unique_ptr<NetworkInfo> _downloader;
    NetworkInfoVersion _version;
    NetworkInfoPage _page;
    NetworkInfoPage _published;
};
