// The network info update: the blob onto the device, applied, a reset, and the new version read.

#include "device/operations/network_info_update.h"

#include "device/operations/device_file_update.h"
#include "device/operations/unplugged_tracker.h"
#include "device/operations/version_reads.h"
#include "support/logging.h"

namespace {
const tw::Logger logger("DeviceManagerWorker");
}  // namespace

// Checks that the firmware can take network info, then leaves the upload, the apply command and
// the reset to a single DeviceFileUpdate recipe. Failures caught below end as reports.
void NetworkInfoUpdate::run(const NetworkInfoUpdateOp& op) {
    DeviceReports& reports = _session.reports();
    // Lives outside the try block because the PortGone handler asks it whether the apply step may
    // have been reached.
    DeviceFileUpdate file_update(_session);
    try {
        _session.link();
        // Checked before anything is uploaded; an unsupported device gets a report that points to
        // a device firmware update, and run returns without throwing.
        if (!_session.features().program_network_info) {
            logger.warning(QStringLiteral("Programming network info is not supported"));
            reports.update_failed(QStringLiteral("The current firmware version does not support programming network "
                                                 "info. Update the device firmware, then try again."),
                                  QString());
            return;
        }
        // Only one success text is given, since the one for firmware without an SMP shell is left
        // absent.
        file_update.run({
            .label = QStringLiteral("Network Info"),
            .local_path = op.path,
            .device_path = QStringLiteral("/ext/ni.bin"),
            .update_cmd = QStringLiteral("network info {path}"),
            .retries = 3,
            .retry_delay = std::chrono::seconds(20),
            .upload_timeout = std::chrono::seconds(120),
            .expected_string = QStringLiteral("Programmed successfully"),
            .expected_string_without_smp_shell = std::nullopt,
            .version_fetch_callback = [this]() -> std::optional<QString> {
                // The read is made for its effect on the session side, and its result is not
                // passed back. With expected_version absent as well, this recipe gives
                // DeviceFileUpdate no version to compare.
                VersionReads(_session).read_network_info_version();
                return std::nullopt;
            },
            .reset_after_success = true,
            .expected_version = std::nullopt,
        });
    } catch (const PortGone& gone) {
        // Before the apply step the report can say that the tracker runs what it ran before; after
        // it, either outcome has to be allowed for.
        end_unplugged_session(
            _session, gone, file_update.may_have_applied() ? UnplugMoment::MaybeApplied : UnplugMoment::NothingApplied);
    } catch (const UpdateStopped& e) {
        logger.warning(QStringLiteral("Network info update stopped: %1").arg(QString::fromUtf8(e.what())));
        // This text says nothing was applied, so it holds only for stops that come before the
        // apply command.
        reports.update_stopped(update_texts::STOPPED);
    } catch (const std::exception& e) {
        logger.exception(QStringLiteral("Network info update failed"), e);
        reports.update_failed(QStringLiteral("Network info update failed\nPlease try again"),
                              QString::fromUtf8(e.what()));
    }
}
