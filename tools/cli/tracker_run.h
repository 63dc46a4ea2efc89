#pragma once
// One tracker of a fleet update: its own DeviceManagerWorker (its own thread) runs connect and
// then the requested updates in the window's order, with the window's checks before each; the
// run follows the worker's signals and keeps what the summary shows.

#include "fleet_images.h"
#include "fleet_targets.h"
#include "support/clock.h"
#include "support/transfer_rate.h"

#include "device/device_types.h"
#include "device/session/device_wait.h"
#include "history/history_record.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QObject>
#include <QString>
#include <array>
#include <memory>
#include <optional>

class DeviceManagerWorker;
namespace history {
class RecorderThread;
}

namespace fleet {

enum class Outcome { NotStarted, Running, Succeeded, Skipped, Failed, Stopped };
QString to_string(Outcome outcome);  // "not started", "running", "succeeded", ...

// What the summary shows for each part of a tracker.
enum class Component { DeviceFw, BleFw, ModemFw, NetworkInfo };
constexpr std::array ALL_COMPONENTS{Component::DeviceFw, Component::BleFw, Component::ModemFw, Component::NetworkInfo};
QString component_key(Component c);  // "device_fw", "ble_fw", "modem_fw", "network_info"

struct VersionChange {
    QString before = QStringLiteral("N/A");  // as read on connect
    QString after;                           // as read after an update of it; "" when not read again
};

// One VersionChange for each component.
class ComponentVersions {
public:
    VersionChange& operator[](Component c) { return _changes[size_t(c)]; }
    const VersionChange& operator[](Component c) const { return _changes[size_t(c)]; }

private:
    std::array<VersionChange, ALL_COMPONENTS.size()> _changes;
};

// A fixed wait of the worker's that the progress line counts down.
struct CountedWait {
    Awaited what = Awaited::TrackerReset;
    tw::Seconds bound{};    // the longest it can last
    tw::Seconds started{};  // tw::clock().now() when it began
};

struct TrackerStatus {
    Target target;
    Outcome outcome = Outcome::NotStarted;
    QString step;            // the worker's latest progress text
    int percent = -1;        // of the current upload, -1 when none
    QString message;         // the result in words: what went wrong, what was skipped
    QString cause;           // the last error the worker logged, when it failed
    bool unplugged = false;  // it failed because its port went away
    ComponentVersions versions;
    QString rate;                     // of the current upload: "31.2 KiB/s, about 0:12 left"; "" until known
    std::optional<CountedWait> wait;  // while one runs
    tw::Seconds duration{};           // of the whole run; the report prints it in seconds
    QString history_id;               // the tracker's record in the update history, "" when none
};

struct RunOptions {
    bool force = false;
    QString log_dir;               // "": no log file
    bool allow_downgrade = false;  // else a device or BLE image older than the running one is refused
    bool fixed_waits = false;      // after a reset, the whole fixed wait instead of the boot banner
    // The update history: each tracker's record starts as `history_plan` (what is written, from
    // which files); none without a recorder.
    history::RecorderThread* history = nullptr;
    history::Record history_plan;
};

// The tracker's log file: the run's header, every line its worker's thread logs, and the run's
// own notes, in the form of the run's log file (times, control characters escaped).
// Remembers the last error line (the cause the user-facing texts leave out).
class TrackerLog {
public:
    bool open(const QString& path);  // false: cannot be written
    void write(const QString& line);
    QString last_error() const;

private:
    void _write_locked(const QString& line);

    mutable QMutex _mutex;
    QFile _file;
    QString _last_error;
};

class TrackerRun : public QObject {
    Q_OBJECT
public:
    TrackerRun(const Target& target, const FleetImages& images, const RunOptions& options, QObject* parent = nullptr);
    ~TrackerRun() override;

    // Opens the log file (false with the reason in status().message when it cannot) and
    // starts the worker with a connect.
    bool start();
    // Ctrl-C: no further step starts; an upload stops at its next chunk; a marked image
    // finishes its step.
    void request_stop();

    const TrackerStatus& status() const { return _status; }

signals:
    void changed();
    void finished();

private:
    enum class Stage { Firmware, Modem, NetworkInfo };

    void _on_connected();
    void _on_connect_failed();
    void _on_complete(const QString& text);
    void _on_failed(const QString& text);
    void _on_stopped(const QString& text);
    void _on_unplugged(const QString& text);
    void _on_progress_msg(const QString& text);
    void _on_progress(int minimum, int maximum, int value);
    void _on_fw_info(UpdateableFw fw, const FwInfo& info);
    void _on_modem_version(const ModemFwVersion& version);
    void _on_network_info_version(const NetworkInfoVersion& version);
    void _on_wait_started(Awaited what, tw::Seconds bound);
    void _on_wait_ended();
    void _on_thread_finished();

    void _plan();
    void _next_stage();
    void _start_modem_update();
    void _finish(Outcome outcome, const QString& message);
    void _close();
    void _note(const QString& message);
    void _record(Component component, const QString& version);
    void _begin_history();
    void _finish_history(Outcome outcome);
    static QString _stage_name(Stage stage);

    const FleetImages& _images;
    RunOptions _options;
    TrackerStatus _status;
    QElapsedTimer _timer;
    std::unique_ptr<TrackerLog> _log;
    std::unique_ptr<DeviceManagerWorker> _worker;
    tw::TransferRate _rate;  // of the current upload
    QList<Stage> _stages;
    QStringList _done;                      // what has been updated, for the summary
    QStringList _skipped;                   // what already ran the requested image
    QString _refusal;                       // why nothing is done (a downgrade not allowed)
    std::array<FwInfo, 2> _running_images;  // UserFw, BleFw as read on connect
    QString _modem_version = QStringLiteral("N/A");
    std::optional<QString> _modem_expected;  // the modem version the chosen image brings
    bool _fw_user = false;                   // the firmware stage's images
    bool _fw_ble = false;
    bool _connected = false;
    bool _stop_requested = false;
    bool _closing = false;
};

}  // namespace fleet
