#pragma once
// Device file updates: the modem firmware (full or delta image) and the network info blob.
// Both put a file on the tracker's external flash and have the tracker's firmware apply it with
// a shell command, through one routine (DeviceFileUpdate); each has its own small front
// (modem_fw_update.h, network_info_update.h).

#include "device/operations/operation_records.h"
#include "device/session/tracker_session.h"

#include <chrono>
#include <functional>
#include <optional>

// One file to put on the device and apply.
struct FileUpdate {
    QString label;
    QString local_path;
    QString device_path;
    QString update_cmd;  // "{path}" stands for device_path
    int retries = 3;
    std::chrono::seconds retry_delay{20};
    std::chrono::seconds upload_timeout{120};
    QString expected_string = QStringLiteral("Programmed successfully");
    // What firmware without an SMP shell answers instead (none: the same). Chosen at the command:
    // a firmware that promised an SMP shell may have been found to lack one just before it.
    std::optional<QString> expected_string_without_smp_shell;
    std::function<std::optional<QString>()> version_fetch_callback;  // may be empty
    bool reset_after_success = true;
    std::optional<QString> expected_version;
};

class DeviceFileUpdate {
public:
    explicit DeviceFileUpdate(TrackerSession& session) : _session(session) {}
    // Reports the end itself, except for a failure thrown (the front reports those).
    void run(const FileUpdate& update);
    // The apply command has gone out: the tracker may hold the new file's contents.
    bool may_have_applied() const { return _apply_sent; }

private:
    void _remove_stale_device_file(const QString& device_path);
    bool _apply(const FileUpdate& update);  // the update command, with its own timeout
    QString _expected_string(const FileUpdate& update) const;

    TrackerSession& _session;
    bool _apply_sent = false;
};
