// The modem firmware update: a full image (applied, then a reset) or a delta image (applied
// in place), checked afterwards against the version the package promised.

#include "device/operations/modem_fw_update.h"

#include "device/operations/device_file_update.h"
#include "device/operations/unplugged_tracker.h"
#include "device/operations/version_reads.h"
#include "support/logging.h"

namespace {
const tw::Logger logger("DeviceManagerWorker");

// The two texts differ by one letter. The second has to keep its misspelling, because it is
// compared with what the firmware prints.
const QString SUCCESS_TEXT = QStringLiteral("Programmed successfully");
// What firmware without SMP shell prints on success.
const QString SUCCESS_TEXT_OLD_FIRMWARE = QStringLiteral("Programmed succesfully");
}  // namespace

// Picks one of two DeviceFileUpdate recipes by image kind and turns the exceptions caught below
// into reports, so a failed update ends as a message to the user and not as an exception from this
// body.
void ModemFwUpdate::run(const ModemFwUpdateOp& op) {
    DeviceReports& reports = _session.reports();
    // Declared outside the try block so that the PortGone handler can still ask how far the update
    // got.
    DeviceFileUpdate file_update(_session);
    try {
        _session.link();
        // A copy, so the delta check below works with the flags as they stood at this point.
        const UserFwFeatures features = _session.features();
        logger.info(QStringLiteral("Starting modem firmware update: type=%1 path=%2 expected_version=%3")
                        .arg(tw::logging::repr(to_string(op.kind)), tw::logging::repr(op.path),
                             tw::logging::repr_or_none(op.expected_version)));
        // Hands the version read from the modem back to DeviceFileUpdate, which also receives
        // expected_version to hold it against. The lambda captures this, so it must not outlive
        // this object.
        const auto version_fetch = [this]() -> std::optional<QString> {
            return VersionReads(_session).read_modem_version();
        };

        if (op.kind == ModemFwKind::Delta) {
            // Refused before file_update.run is called, so no delta image is sent to a device that
            // cannot apply it. The empty second argument means there is no further detail to
            // report.
            if (!features.modem_delta) {
                reports.update_failed(
                    QStringLiteral("The modem delta update operation is not supported by this device "
                                   "firmware.\nPlease try a full modem update or update to the latest "
                                   "device firmware"),
                    QString());
                return;
            }
            logger.debug(QStringLiteral("Modem firmware update: using delta update path"));
            // The delta recipe does not ask for a reset after success and allows 300 seconds for
            // the upload. Designated initialisers must follow the order in which the struct
            // declares its members, so these lines cannot be freely rearranged.
            file_update.run({
                .label = QStringLiteral("Modem firmware (delta)"),
                .local_path = op.path,
                .device_path = QStringLiteral("/ext/delta.bin"),
                .update_cmd = QStringLiteral("modem delta {path}"),
                .retries = 5,
                .retry_delay = std::chrono::seconds(20),
                .upload_timeout = std::chrono::seconds(300),
                .expected_string = SUCCESS_TEXT,
                .expected_string_without_smp_shell = SUCCESS_TEXT_OLD_FIRMWARE,
                .version_fetch_callback = version_fetch,
                .reset_after_success = false,
                .expected_version = op.expected_version,
            });
        } else {
            logger.debug(QStringLiteral("Modem firmware update: using full update path"));
            // The full image goes to its own device path with its own command, has 1200 seconds to
            // upload where the delta has 300, and needs a reset after success.
            file_update.run({
                .label = QStringLiteral("Modem firmware"),
                .local_path = op.path,
                .device_path = QStringLiteral("/ext/mfw.cbor"),
                .update_cmd = QStringLiteral("modem update {path}"),
                .retries = 5,
                .retry_delay = std::chrono::seconds(20),
                .upload_timeout = std::chrono::seconds(1200),
                .expected_string = SUCCESS_TEXT,
                .expected_string_without_smp_shell = SUCCESS_TEXT_OLD_FIRMWARE,
                .version_fetch_callback = version_fetch,
                .reset_after_success = true,
                .expected_version = op.expected_version,
            });
        }
    } catch (const PortGone& gone) {
        // may_have_applied() decides what the user is told: false says the tracker still runs its
        // earlier firmware, true says it may start with either. Handlers are tried from the top,
        // so the std::exception one has to stay last, or it would catch derived types first.
        end_unplugged_session(
            _session, gone, file_update.may_have_applied() ? UnplugMoment::MaybeApplied : UnplugMoment::NothingApplied);
    } catch (const UpdateStopped& e) {
        // The cause goes to the log only. The reported text promises that nothing was applied, so
        // UpdateStopped must not be thrown once the apply command has been sent.
        logger.warning(QStringLiteral("Modem firmware update stopped: %1").arg(QString::fromUtf8(e.what())));
        reports.update_stopped(update_texts::STOPPED);
    } catch (const std::exception& e) {
        // The user sees a fixed text, with the exception's own message passed along as the detail.
        logger.exception(QStringLiteral("Modem firmware update failed"), e);
        reports.update_failed(QStringLiteral("Modem firmware update failed\nPlease try again"),
                              QString::fromUtf8(e.what()));
    }
}
