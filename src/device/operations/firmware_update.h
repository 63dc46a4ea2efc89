#pragma once
// Firmware update: writes a new MCUboot image into the device firmware, the BLE firmware or
// both, each through its own UART, and proves each by reading back what the device runs after
// a reset.

#include "device/operations/operation_records.h"
#include "device/session/tracker_session.h"

#include <functional>

namespace smp {
struct ImageVersion;
}

class FirmwareUpdate {
public:
    explicit FirmwareUpdate(TrackerSession& session) : _session(session) {}
    void run(const FwUpdateOp& op);

private:
    // One line of the step for the window and the log.
    using StepProgress = std::function<void(const QString&)>;

    void _run_step(const QString& fw_path, UpdateableFw fw, int step_num, int steps_total);
    void _return_uart_after_failure();
    void _upload_and_mark(const QByteArray& data, const QByteArray& expected_hash, const StepProgress& progress);
    void _wait_until_listed(const QByteArray& expected_hash);
    // The version now running.
    QString _reset_and_verify(UpdateableFw fw, const smp::ImageVersion& expected_version,
                              const QByteArray& expected_hash, const StepProgress& progress);
    void _refresh_after_update(UpdateableFw fw, const QString& running_version);

    TrackerSession& _session;
    bool _marked_any = false;  // an image got past its last stop point: the tracker may boot into it
};
