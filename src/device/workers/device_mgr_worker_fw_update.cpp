// Firmware update: writes a new MCUboot image into the device firmware, the BLE firmware or
// both, each through its own UART, and proves each by reading back what the device runs after
// a reset. Also the two upload loops with their progress signals (the file loop serves the
// device file updates).

#include "device/workers/device_mgr_worker.h"
#include "device/workers/device_mgr_worker_files.h"

#include "device/device_types.h"
#include "device/image_version_match.h"
#include "device/workers/upload_progress.h"
#include "smp/commands.h"
#include "smp/mcuboot_image.h"
#include "support/clock.h"
#include "support/logging.h"

namespace {
const tw::Logger logger("DeviceManagerWorker");

// Counts whole tries, not extra ones: _upload_with_retries lowers the count after each failure and
// gives up at 0, so 20 means at most 20 attempts with 19 pauses of UPLOAD_RETRY_PAUSE_S between
// them, 1.9 s in all.
constexpr int UPLOAD_ATTEMPTS = 20;
constexpr int CONFIRM_ATTEMPTS = 20;
constexpr int FINAL_READ_ATTEMPTS = 40;
constexpr int RESET_ATTEMPTS = 2;
constexpr double VERIFY_WAIT_S = 5.0;
constexpr double FIRST_RECONNECT_DELAY_S = 40.0;
constexpr double SECOND_RECONNECT_DELAY_S = 20.0;
constexpr double UPLOAD_RETRY_PAUSE_S = 0.1;

// One image to write: the file and the UART that reaches its chip. The position in the list gives
// the step number shown to the user.
struct UpdateStep {
    int fw_type;
    UartSelect uart;
    QString path;
};

QString label_of(int fw_type) {
    return fw_type == USER_FW ? QStringLiteral("Device firmware") : QStringLiteral("BLE firmware");
}

// Each arg() call fills the lowest markers still open, so the calls must stay in the order of the
// text. A device that sends no image number is logged as "None", not as 0.
QString describe_image(const smp::ImageSlotState& img) {
    const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringLiteral(
               "image=%1 slot=%2 version=%3 hash=%4 bootable=%5 pending=%6 confirmed=%7 active=%8 permanent=%9")
        .arg(img.image ? QString::number(*img.image) : QStringLiteral("None"))
        .arg(img.slot)
        .arg(img.version, QString::fromLatin1(img.hash.toHex()))
        .arg(flag(img.bootable), flag(img.pending), flag(img.confirmed), flag(img.active), flag(img.permanent));
}
}  // namespace

void DeviceManagerWorker::_add_update_handlers() {
    // Handlers are keyed by the position of the operation's type in the DeviceOperation variant,
    // taken from a default-built value. The key and the type in std::get must name the same
    // alternative, or std::get throws.
    _op_handlers.insert(int(DeviceOperation(FwUpdateOp{}).index()),
                        [this](const DeviceOperation& op) { _do_fw_update(std::get<FwUpdateOp>(op)); });
    _op_handlers.insert(int(DeviceOperation(ModemFwUpdateOp{}).index()),
                        [this](const DeviceOperation& op) { _do_modem_fw_update(std::get<ModemFwUpdateOp>(op)); });
    _op_handlers.insert(int(DeviceOperation(NetworkInfoUpdateOp{}).index()), [this](const DeviceOperation& op) {
        _do_network_info_update(std::get<NetworkInfoUpdateOp>(op));
    });
}

void DeviceManagerWorker::_do_fw_update(const FwUpdateOp& c) {
    try {
        QList<UpdateStep> steps;
        // A missing or empty path means that chip is not updated. With both paths given, the
        // device firmware goes first; with neither, the loop below does nothing and completion is
        // still reported.
        if (c.fw_path_user_app && !c.fw_path_user_app->isEmpty())
            steps.append({USER_FW, UART_9151, *c.fw_path_user_app});
        // When BLE handling is hidden, _select_uart returns without switching, so a BLE step would
        // send its image to whichever chip the UART already reaches.
        if (c.fw_path_ble && !c.fw_path_ble->isEmpty() && _ble_fw_handling())
            steps.append({BLE_FW, UART_BLE, *c.fw_path_ble});

        for (int i = 0; i < steps.size(); ++i) {
            // Must come before the step: a switch closes the connection and opens a new one, and
            // the step talks through whatever is connected then.
            _select_uart(steps[i].uart);
            _do_fw_update_step(steps[i].path, steps[i].fw_type, i, int(steps.size()));
        }
        // Inside the try on purpose: if the UART cannot be returned, the run ends as failed and
        // update_complete is not sent.
        _select_uart(UART_9151);
        emit refresh_ui();
        emit update_complete(QStringLiteral("Firmware update complete"));
    } catch (const std::exception& e) {
        // A stop travels as an exception like any failure, so both share the return of the UART
        // below and differ only in log level and final signal.
        const bool stopped = dynamic_cast<const UpdateStopped*>(&e) != nullptr;
        if (stopped) logger.warning(QStringLiteral("Update stopped: %1").arg(QString::fromUtf8(e.what())));
        else logger.error(QStringLiteral("Update fail: %1").arg(QString::fromUtf8(e.what())));
        // The window stays connected after a failure, and the modem, network info and
        // configuration exchanges that may follow make no selection of their own: they must not
        // reach the BLE controller a failed BLE step left the UART on.
        try {
            _select_uart(UART_9151);
        } catch (const std::exception& back) {
            logger.error(QStringLiteral("Could not return the UART to the nRF9151 after the failed update: %1")
                             .arg(QString::fromUtf8(back.what())));
        }
        // Sent whether or not the UART came back, because the inner catch swallows that error. The
        // signal carries a fixed text; the cause is only in the log.
        if (stopped) emit update_stopped(UPDATE_STOPPED_TEXT);
        else emit update_failed(GENERIC_UPDATE_FAILURE);
    }
}

// A stop is cooperative: the flag is looked at only where this is called, which is before loading,
// between upload reports and just before marking.
void DeviceManagerWorker::_stop_point() {
    if (_update_stop_requested) throw UpdateStopped("stop requested before the image was marked");
}

// Bytes already held for this path win over the disk; otherwise the file is read now, and a failed
// open throws DeviceManagerError.
QByteArray DeviceManagerWorker::_read_local_file(const QString& path) {
    const auto known = _file_contents.constFind(path);
    return known != _file_contents.constEnd() ? *known : read_whole_file(path);
}

// step_num counts from 0 and is shown from 1: step 1 of 2 for the BLE image gives "(2/2 - BLE
// firmware) - ".
void DeviceManagerWorker::_do_fw_update_step(const QString& fw_path, int fw_type, int step_num, int steps_total) {
    const QString prefix = QStringLiteral("(%1/%2 - %3) - ").arg(step_num + 1).arg(steps_total).arg(label_of(fw_type));
    const auto progress = [&](const QString& text) {
        const QString line = prefix + text;
        emit progress_msg(line);
        logger.info(line);
    };

    // Also the stop point between two images: a request made late in the first step takes effect
    // here, with the first image already updated.
    _stop_point();
    progress(QStringLiteral("Loading file"));
    const QByteArray data = _read_local_file(fw_path);
    // Version and hash from the very bytes that are uploaded, so what is checked afterwards is
    // what was sent even if the file changes meanwhile.
    const smp::McubootImage image = smp::McubootImage::from_bytes(data);
    const QByteArray expected_hash = image.sha256();

    // Goes out without the step prefix and is not logged, unlike the texts sent through
    // progress().
    emit progress_msg(QStringLiteral("Setting up device"));

    _upload_and_mark(data, expected_hash, progress);
    const QString running_version = _reset_and_verify(fw_type, image.version(), expected_hash, progress);
    _refresh_after_update(fw_type, running_version);
}

// Uploads the image and marks it for confirmation; the device must then list it as confirmed
// or pending.
void DeviceManagerWorker::_upload_and_mark(const QByteArray& data, const QByteArray& expected_hash,
                                           const StepProgress& progress) {
    progress(QStringLiteral("Uploading firmware"));
    // Image number 0 for either chip, since the selected UART decides which one receives it.
    _do_upload(data, UPLOAD_ATTEMPTS, 0);
    // The last safe point: once the image is marked the step runs to its end.
    _stop_point();

    progress(QStringLiteral("Verifying firmware... this may take a minute"));
    tw::clock().sleep(VERIFY_WAIT_S);
    const smp::ImageStateResponse confirmed =
        _device()._request_retry(smp::ImageStateWriteRequest{expected_hash, true}, CONFIRM_ATTEMPTS);
    // Points into confirmed.images, so the response must outlive it. It stays null when the device
    // does not list the hash.
    const smp::ImageSlotState* marked = nullptr;
    for (const smp::ImageSlotState& entry : confirmed.images) {
        // Matched by hash rather than slot, as the new image need not be in slot 0 before the
        // reset.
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
    tw::logging::print_stdout(QStringLiteral("Image confirm validated"));

    emit update_progress(0, 0, 0);
}

// Resets into the new image and checks that slot 0 now holds exactly what was sent.
QString DeviceManagerWorker::_reset_and_verify(int fw_type, const smp::ImageVersion& new_fw_version,
                                               const QByteArray& expected_hash, const StepProgress& progress) {
    progress(QStringLiteral("Rebooting device... this may take a minute"));
    _device()._request_retry(smp::ResetRequest{}, RESET_ATTEMPTS);
    _reconnect_after_reset(FIRST_RECONNECT_DELAY_S);

    progress(QStringLiteral("Final check... almost done!"));
    const smp::ImageStateResponse state = _device()._request_retry(smp::ImageStateReadRequest{}, FINAL_READ_ATTEMPTS);
    logger.info(QStringLiteral("Images:"));
    const smp::ImageSlotState* slot0 = nullptr;
    for (const smp::ImageSlotState& entry : state.images) {
        logger.info(QStringLiteral("* %1").arg(describe_image(entry)));
        // A missing image number counts as 0, so slot 0 of image 1 is passed over. There is no
        // break, so every entry gets logged.
        if (entry.slot == 0 && entry.image.value_or(0) == 0) slot0 = &entry;
    }
    if (!slot0) throw DeviceManagerError("Firmware update failed to load slot 0");

    const QString new_fw_info = image_json(slot0->version, slot0->hash);
    logger.info(QStringLiteral("Image 0, Slot 0 contains version: %1").arg(new_fw_info));
    // Sent before the checks, so the window learns what the device really runs even when the
    // update is then declared failed.
    emit current_fw_info(fw_type, new_fw_info);
    if (!versions_match(new_fw_version, slot0->version))
        throw DeviceManagerError(QStringLiteral("Programming Failed. Expected v%1, but the device reports v%2")
                                     .arg(new_fw_version.to_string(), slot0->version)
                                     .toStdString());
    // Two builds can carry the same version, say 1.2.3, so only the hash proves that this one is
    // running.
    if (slot0->hash != expected_hash)
        throw DeviceManagerError(
            QStringLiteral("Programming Failed. Expected SHA %1, but the device reports SHA %2")
                .arg(QString::fromLatin1(expected_hash.toHex()), QString::fromLatin1(slot0->hash.toHex()))
                .toStdString());
    return slot0->version;
}

// New device firmware may offer other features and report other versions; then a second reset.
void DeviceManagerWorker::_refresh_after_update(int fw_type, const QString& running_version) {
    // The features depend on the version the device reported, not on the file's. A BLE step skips
    // these reads but still gets the second reset.
    if (fw_type == USER_FW && !running_version.isEmpty()) {
        _set_user_fw_features(_fetch_user_fw_features(running_version));
        _do_network_info_version_fetch();
        _do_modem_fw_version_fetch();
    }

    _device()._request_retry(smp::ResetRequest{}, RESET_ATTEMPTS);
    _reconnect_after_reset(SECOND_RECONNECT_DELAY_S);
}

void DeviceManagerWorker::_do_upload(const QByteArray& bin_data, int retries, int image) {
    _upload_with_retries(bin_data.size(), retries, UploadProgressFilter::Baseline::LastReported,
                         [&](const std::function<void(qint64)>& report) {
                             // The client calls report during the transfer, and an UpdateStopped
                             // thrown in there is what ends an upload midway.
                             _device().client().image_upload(bin_data, image, report,
                                                             smp::IMAGE_UPLOAD_FIRST_CHUNK_TIMEOUT_S);
                         },
                         {});
}

void DeviceManagerWorker::_do_upload_file(const QByteArray& bin_data, int retries, const QString& upload_path,
                                          double timeout_s) {
    const qint64 total = bin_data.size();
    _upload_with_retries(
        total, retries, UploadProgressFilter::Baseline::LastAcknowledged,
        [&](const std::function<void(qint64)>& report) {
            _device().client().file_upload(bin_data, upload_path, timeout_s, report);
        },
        [&](const std::exception& e, qint64 reached, int retries_left) {
            logger.exception(QStringLiteral("File upload chunk failed at offset %1/%2 (path=%3); %4 retries remaining")
                                 .arg(reached)
                                 .arg(total)
                                 .arg(upload_path)
                                 .arg(retries_left),
                             e);
        });
}

// Runs attempt until it returns, a stop is requested or the tries run out, then rethrows the last
// error. The first attempt is made even when retries is 0 or less.
void DeviceManagerWorker::_upload_with_retries(qint64 total, int retries, UploadProgressFilter::Baseline baseline,
                                               const UploadAttempt& attempt, const UploadFailed& failed) {
    while (true) {
        // New for each attempt, so offsets of a restarted transfer are not measured against those
        // of the failed one.
        UploadProgressFilter filter(baseline);
        try {
            attempt([&](qint64 offset) {
                if (filter.report(offset)) emit update_progress(0, int(total), int(offset));
                // No stop at offset == total: everything has been sent, so the upload is allowed
                // to finish.
                if (offset < total) _stop_point();
            });
            // The filter may have held back the last offset, so the full count is sent explicitly.
            emit update_progress(0, int(total), int(total));
            // Must precede the std::exception handler, which would otherwise treat a stop as a
            // failed try and upload again.
            return;
        } catch (const UpdateStopped&) {
            throw;
        } catch (const std::exception& e) {
            --retries;
            // Called after the count is lowered, so the callback sees the tries left, and 0 on the
            // final failure.
            if (failed) failed(e, filter.last(), retries);
            if (retries <= 0) throw;
        }
        tw::clock().sleep(UPLOAD_RETRY_PAUSE_S);
    }
}
