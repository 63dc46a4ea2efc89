#include "device/operations/firmware_update.h"

#include "device/operations/capability_query.h"
#include "device/operations/firmware_version.h"
#include "device/operations/unplugged_tracker.h"
#include "device/operations/uploads.h"
#include "device/operations/version_reads.h"
#include "smp/commands.h"
#include "smp/mcuboot_image.h"
#include "support/json_text.h"
#include "support/logging.h"

#include <algorithm>
#include <chrono>

namespace {
const tw::Logger logger("DeviceManagerWorker");

constexpr int UPLOAD_ATTEMPTS = 20;
constexpr int CONFIRM_ATTEMPTS = 20;
constexpr int FINAL_READ_ATTEMPTS = 40;
constexpr int RESET_ATTEMPTS = 2;
constexpr std::chrono::milliseconds VERIFY_WAIT{5000};
// The device checking an uploaded image: a fixed wait, or the bound of the reads that look for it.
constexpr DeviceWait IMAGE_VERIFICATION{
    .what = Awaited::ImageVerification, .bound = VERIFY_WAIT, .step_bound = VERIFY_WAIT};
// Without fixed waits: image state reads until the device lists the new image, this far apart,
// for at most the verification wait.
constexpr std::chrono::milliseconds VERIFY_POLL_PAUSE{100};
constexpr std::chrono::seconds FIRST_RECONNECT_DELAY{40};
constexpr std::chrono::seconds SECOND_RECONNECT_DELAY{20};
// Each image counts as three steps of the whole update: upload and mark, the reset into it with
// its check, the refresh and second reset.
constexpr int STEPS_PER_IMAGE = 3;

struct UpdateStep {
    UpdateableFw fw;
    UartSelect uart;
    QString path;
};

QString describe_image(const smp::ImageSlotState& img) {
    const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringLiteral(
               "image=%1 slot=%2 version=%3 hash=%4 bootable=%5 pending=%6 confirmed=%7 active=%8 permanent=%9")
        .arg(img.image ? QString::number(*img.image) : QStringLiteral("None"))
        .arg(img.slot)
        .arg(img.version, QString::fromLatin1(img.hash.toHex()))
        .arg(flag(img.bootable), flag(img.pending), flag(img.confirmed), flag(img.active), flag(img.permanent));
}

// The slot's version and hash as the log line has always shown them.
QString image_log_text(const smp::ImageSlotState& img) {
    return tw::json::dumps_object(
        {{QStringLiteral("version"), img.version}, {QStringLiteral("hash"), QString::fromLatin1(img.hash.toHex())}});
}
}  // namespace

void FirmwareUpdate::run(const FwUpdateOp& op) {
    DeviceReports& reports = _session.reports();
    try {
        QList<UpdateStep> steps;
        if (op.fw_path_user_app && !op.fw_path_user_app->isEmpty())
            steps.append({UpdateableFw::UserFw, UartSelect::Uart9151, *op.fw_path_user_app});
        if (op.fw_path_ble && !op.fw_path_ble->isEmpty() && _session.uart().ble_fw_handling())
            steps.append({UpdateableFw::BleFw, UartSelect::UartBle, *op.fw_path_ble});

        for (int i = 0; i < steps.size(); ++i) {
            _session.select_uart(steps[i].uart);
            _run_step(steps[i].path, steps[i].fw, i, int(steps.size()));
        }
        _session.select_uart(UartSelect::Uart9151);
        reports.refresh_ui();
        reports.update_complete(QStringLiteral("Firmware update complete"));
    } catch (const PortGone& gone) {
        // Nothing to put back: no UART to switch, no tracker to tell.
        end_unplugged_session(_session, gone, _marked_any ? UnplugMoment::MaybeApplied : UnplugMoment::NothingApplied);
    } catch (const UpdateStopped& e) {
        logger.warning(QStringLiteral("Update stopped: %1").arg(QString::fromUtf8(e.what())));
        _return_uart_after_failure();
        reports.update_stopped(update_texts::STOPPED);
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("Update fail: %1").arg(QString::fromUtf8(e.what())));
        _return_uart_after_failure();
        reports.update_failed(update_texts::GENERIC_FAILURE, QString::fromUtf8(e.what()));
    }
}

// The window stays connected after a failure, and the modem, network info and configuration
// exchanges that may follow make no selection of their own: they must not reach the BLE
// controller a failed BLE step left the UART on.
void FirmwareUpdate::_return_uart_after_failure() {
    try {
        _session.select_uart(UartSelect::Uart9151);
    } catch (const std::exception& back) {
        logger.error(QStringLiteral("Could not return the UART to the nRF9151 after the failed update: %1")
                         .arg(QString::fromUtf8(back.what())));
    }
}

void FirmwareUpdate::_run_step(const QString& fw_path, UpdateableFw fw, int step_num, int steps_total) {
    const QString prefix = QStringLiteral("(%1/%2 - %3) - ").arg(step_num + 1).arg(steps_total).arg(fw_label(fw));
    const auto progress = [&](const QString& text) {
        const QString line = prefix + text;
        _session.reports().progress(line);
        logger.info(line);
    };
    const auto begin_step = [&](int phase, const QString& what) {
        _session.reports().step(step_num * STEPS_PER_IMAGE + phase, steps_total * STEPS_PER_IMAGE, what);
    };
    const QString image_name = fw_label_in_sentence(fw);

    _session.stop_point();
    begin_step(1, QStringLiteral("upload the %1").arg(image_name));
    progress(QStringLiteral("Loading file"));
    const QByteArray data = _session.read_local_file(fw_path);
    // Version and hash from the very bytes that are uploaded, so what is checked afterwards is
    // what was sent even if the file changes meanwhile.
    const smp::McubootImage image = smp::McubootImage::from_bytes(data);
    const QByteArray expected_hash = image.sha256();

    _session.reports().progress(QStringLiteral("Setting up device"));

    _upload_and_mark(data, expected_hash, progress);
    begin_step(2, QStringLiteral("restart into it and check it"));
    const QString running_version = _reset_and_verify(fw, image.version(), expected_hash, progress);
    // The final check is over: the text must not say "almost done" through the reads and the reset.
    if (fw == UpdateableFw::UserFw) {
        begin_step(3, QStringLiteral("read the versions and restart once more"));
        progress(QStringLiteral("Reading the versions and restarting once more"));
    } else {
        begin_step(3, QStringLiteral("restart once more"));
        progress(QStringLiteral("Restarting once more"));
    }
    _refresh_after_update(fw, running_version);
}

// Uploads the image and marks it for confirmation; the device must then list it as confirmed
// or pending.
void FirmwareUpdate::_upload_and_mark(const QByteArray& data, const QByteArray& expected_hash,
                                      const StepProgress& progress) {
    progress(QStringLiteral("Uploading firmware"));
    Uploads(_session).image(data, UPLOAD_ATTEMPTS, 0);
    // The last safe point: once the image is marked the step runs to its end.
    _session.stop_point();
    _marked_any = true;

    progress(QStringLiteral("Verifying firmware... this may take a minute"));
    if (_session.reconnect().fixed_waits()) _session.wait(IMAGE_VERIFICATION);
    else _wait_until_listed(expected_hash);
    const smp::ImageStateResponse confirmed =
        _session.link().request_retry(smp::ImageStateWriteRequest{expected_hash, true}, CONFIRM_ATTEMPTS);
    const smp::ImageSlotState* marked = nullptr;
    for (const smp::ImageSlotState& entry : confirmed.images) {
        if (entry.hash == expected_hash) {
            marked = &entry;
            break;
        }
    }
    if (!marked)
        throw DeviceManagerError(QStringLiteral("Image confirm failed: the device lists no image with hash %1")
                                     .arg(QString::fromLatin1(expected_hash.toHex()))
                                     .toStdString());
    if (!marked->confirmed && !marked->pending)
        throw DeviceManagerError(
            QStringLiteral("Image confirm failed: the new image is neither confirmed nor pending").toStdString());
    _session.reports().diagnostic(QStringLiteral("Image confirm validated"));

    _session.reports().transfer(0, 0, 0);
}

// The device checks an uploaded image before it lists it: read its image state until the new
// hash shows, for at most the verification wait. After that the mark's own retries take over.
void FirmwareUpdate::_wait_until_listed(const QByteArray& expected_hash) {
    const ReportedWait reported(_session.reports(), IMAGE_VERIFICATION);
    tw::Clock& clock = tw::clock();
    const tw::Seconds deadline = clock.now() + VERIFY_WAIT;
    while (true) {
        try {
            const smp::ImageStateResponse state = _session.link().ensure_request(smp::ImageStateReadRequest{});
            for (const smp::ImageSlotState& entry : state.images)
                if (entry.hash == expected_hash) return;
        } catch (const PortGone&) {
            throw;
        } catch (const std::exception& e) {
            logger.debug(QStringLiteral("Image state before the mark: %1").arg(QString::fromUtf8(e.what())));
        }
        const tw::Seconds left = deadline - clock.now();
        if (left <= tw::Seconds::zero()) {
            logger.info(QStringLiteral("The device does not list the new image yet; marking it all the same"));
            return;
        }
        clock.sleep(std::min<tw::Seconds>(VERIFY_POLL_PAUSE, left));
    }
}

// Resets into the new image and checks that slot 0 now holds exactly what was sent.
QString FirmwareUpdate::_reset_and_verify(UpdateableFw fw, const smp::ImageVersion& new_fw_version,
                                          const QByteArray& expected_hash, const StepProgress& progress) {
    progress(QStringLiteral("Rebooting device... this may take a minute"));
    _session.link().request_retry(smp::ResetRequest{}, RESET_ATTEMPTS);
    _session.reconnect().after_reset(_session.link(), FIRST_RECONNECT_DELAY);

    progress(QStringLiteral("Final check... almost done!"));
    const smp::ImageStateResponse state =
        _session.link().request_retry(smp::ImageStateReadRequest{}, FINAL_READ_ATTEMPTS);
    logger.info(QStringLiteral("Images:"));
    const smp::ImageSlotState* slot0 = nullptr;
    for (const smp::ImageSlotState& entry : state.images) {
        logger.info(QStringLiteral("* %1").arg(describe_image(entry)));
        if (entry.slot == 0 && entry.image.value_or(0) == 0) slot0 = &entry;
    }
    if (!slot0) throw DeviceManagerError("Firmware update failed to load slot 0");

    logger.info(QStringLiteral("Image 0, Slot 0 contains version: %1").arg(image_log_text(*slot0)));
    _session.reports().fw_info(fw, FwInfo{slot0->version, QString::fromLatin1(slot0->hash.toHex())});
    const std::optional<FirmwareVersion> running = FirmwareVersion::parse(slot0->version);
    if (!running || !running->matches(FirmwareVersion::from_header(new_fw_version)))
        throw DeviceManagerError(QStringLiteral("Programming Failed. Expected v%1, but the device reports v%2")
                                     .arg(new_fw_version.to_string(), slot0->version)
                                     .toStdString());
    if (slot0->hash != expected_hash)
        throw DeviceManagerError(
            QStringLiteral("Programming Failed. Expected SHA %1, but the device reports SHA %2")
                .arg(QString::fromLatin1(expected_hash.toHex()), QString::fromLatin1(slot0->hash.toHex()))
                .toStdString());
    return slot0->version;
}

// New device firmware may offer other features and report other versions; then a second reset.
void FirmwareUpdate::_refresh_after_update(UpdateableFw fw, const QString& running_version) {
    if (fw == UpdateableFw::UserFw && !running_version.isEmpty()) {
        _session.set_features(CapabilityQuery(_session).fetch(running_version));
        VersionReads versions(_session);
        versions.read_network_info_version();
        versions.read_modem_version();
    }

    _session.link().request_retry(smp::ResetRequest{}, RESET_ATTEMPTS);
    _session.reconnect().after_reset(_session.link(), SECOND_RECONNECT_DELAY);
}
