#pragma once
// The controller of the window's firmware tab: it keeps the FirmwareTabModel (what the device
// runs, the files chosen in the panels), decides whether "Program" may start, asks before an
// image the device already runs or an older one goes to it, and hands the update to the device
// manager. It also takes the end reports of every device update the window starts (device and
// BLE firmware, modem firmware, network info): the log line, the box, and the summary of what
// changed.
//
// What the tab shows is a FirmwareTabPage, free of widgets: FirmwareTabView binds it to the
// panels and the buttons, and tests drive the controller without a window. The window tells it
// the device's versions, refreshes it whenever its state changes, and does its own part of an
// update's start and end (state, progress window, history) on the signals below.

#include "device/device_types.h"
#include "gui/firmware_tab_model.h"
#include "gui/update_summary.h"
#include "gui/window_state.h"
#include "support/logging.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class QWidget;

// What the firmware tab shows and what it lets the user do.
struct FirmwareTabPage {
    // What the device runs, as a panel shows it ("N/A" while not connected).
    struct Current {
        QString version = QStringLiteral("N/A");
        QString hash = QStringLiteral("N/A");
        bool operator==(const Current&) const = default;
    };
    QMap<UpdateableFw, Current> current;
    bool can_edit_files = false;
    QString why_no_program;  // empty when "Program" may be pressed

    bool operator==(const FirmwareTabPage&) const = default;
};

// How a device update ended.
enum class UpdateOutcome { Completed, Failed, Stopped };

class FirmwareTabController : public QObject {
    Q_OBJECT
public:
    static inline const QString FIRMWARE_DOWNLOAD_URL_KEY = QStringLiteral("firmware_download_url");
    static inline const QString DEFAULT_FIRMWARE_DOWNLOAD_URL = QStringLiteral("https://www.quorvel.com/binaries");

    // What the controller reads from the window.
    struct Context {
        QWidget* dialog_parent = nullptr;  // parent of the tab's boxes
        std::function<std::optional<UIState>()> state;
    };
    // What the controller asks of the device manager.
    struct Device {
        // Queues the firmware update (each path absent when its image is not chosen); false when
        // no device manager takes requests just now.
        std::function<bool(const std::optional<QString>& path_user_app, const std::optional<QString>& path_ble)>
            start_update;
    };

    explicit FirmwareTabController(Context context, QObject* parent = nullptr);
    ~FirmwareTabController() override;

    // The window hands over its device manager (again after a restart of the worker).
    void set_device(Device device) { _device = std::move(device); }

    const FirmwareTabModel& model() const { return _model; }
    const FirmwareTabPage& page() const { return _page; }

    // What a panel holds now (the view's report, with the file path as typed).
    void set_choice(UpdateableFw fw, const FirmwareTabModel::Choice& choice);
    // The device's report of an image; shown by show_device_firmware.
    void set_device_firmware(UpdateableFw fw, const FwInfo& info) { _model.set_device_firmware(fw, info); }
    // The panels show the device's images as last reported.
    void show_device_firmware();
    // After a change of the window's state: leaving the device blanks what the panels show of it.
    void refresh_display();
    void program_clicked();
    void download_binaries_clicked();
    // The download page: the setting's address when it is a web page, else the maker's.
    QUrl firmware_download_url() const;

    // ---- Every device update's start and end ----
    // An update of `components` (what it changes, with the version shown of each) was handed over.
    void note_update_start(const QList<UpdateSummary::Component>& components) { _summary.begin(components); }
    // The update ended without an end report (the device went, the device manager died).
    void forget_update() { _summary.cancel(); }
    // The device manager's end reports, taken once the window has left UIState::Working.
    void update_complete(const QString& status_msg);
    void update_failed(const QString& status_msg, const QString& cause);
    // In place of either report above once a stop was asked for.
    void update_stopped(const QString& status_msg);

signals:
    void page_changed();
    // The firmware update was handed over: the window begins its history record, enters
    // UIState::Working and opens its progress window.
    void update_starting(const std::optional<QString>& path_user_app, const std::optional<QString>& path_ble);
    // An end report was logged, before its box: the window ends its history record and the
    // modem firmware flow's update. `cause`: the history's words for a failure or a stop.
    void update_ended(UpdateOutcome outcome, const QString& cause);

private:
    // Asks before images the device runs already or newer ones are replaced; true to go on.
    bool _confirm_images();
    std::optional<QString> _chosen_path(UpdateableFw fw) const;
    void _publish();

    tw::Logger _logger{QStringLiteral("MainWindow")};  // the window's channel, as before
    Context _context;
    Device _device;
    FirmwareTabModel _model;
    FirmwareTabPage _page;
    std::optional<FirmwareTabPage> _published;  // what page_changed last announced
    UpdateSummary _summary;                     // the versions before the running update and its start
};
