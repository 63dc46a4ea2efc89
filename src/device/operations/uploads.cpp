/*
 * Sends an image or a file over the session's SMP link and starts again after a failure. Both
 * public calls hand one shared loop a callable that makes a single attempt. Each acknowledged
 * offset comes back through the loop's callback, which passes on progress and gives a requested
 * stop its chance.
 */
#include "device/operations/uploads.h"

#include "smp/client.h"
#include "support/logging.h"

namespace {
const tw::Logger logger("DeviceManagerWorker");
}  // namespace

void Uploads::image(const QByteArray& bin_data, int retries, int image) {
    _with_retries(bin_data.size(), retries, UploadProgressFilter::Baseline::LastReported,
                  [&](const std::function<void(qint64)>& report) {
                      _session.link().image_upload(bin_data, image, report, smp::IMAGE_UPLOAD_FIRST_CHUNK_TIMEOUT);
                  },
                  {});
}

void Uploads::file(const QByteArray& bin_data, int retries, const QString& upload_path, tw::Seconds timeout) {
    const qint64 total = bin_data.size();
    _with_retries(
        total, retries, UploadProgressFilter::Baseline::LastAcknowledged,
        [&](const std::function<void(qint64)>& report) {
            _session.link().file_upload(bin_data, upload_path, timeout, report);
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

void Uploads::_with_retries(qint64 total, int retries, UploadProgressFilter::Baseline baseline, const Attempt& attempt,
                            const Failed& failed) {
    DeviceReports& reports = _session.reports();
    const int attempts = retries;
    while (true) {
        // Each attempt gets its own filter, so its baseline is 0 again. With LastReported, offsets
        // 20, 40, 60 and 80 give reports at 40 and 80.
        UploadProgressFilter filter(baseline);
        try {
            attempt([&](qint64 offset) {
                if (filter.report(offset)) reports.transfer(0, int(total), int(offset));
                // The final offset is no stop point: data that has been acknowledged in full
                // counts as uploaded.
                if (offset < total) _session.stop_point();
            });
            // The filter may have held back the last offset, so the end is reported here in any
            // case.
            reports.transfer(0, int(total), int(total));
            return;
        } catch (const UpdateStopped&) {
            throw;
        } catch (const PortGone&) {
            throw;  // no attempt can reach an unplugged tracker
        } catch (const std::exception& e) {
            // Counted down before the test: with 3 retries the failures leave 2, 1 and 0, and the
            // third is rethrown. A count of 0 or less still makes one attempt.
            --retries;
            if (failed) failed(e, filter.last(), retries);
            if (retries <= 0) throw;
        }
        _session.wait_or_stop(
            {.what = Awaited::UploadRetry, .bound = RETRY_PAUSE, .attempt = attempts - retries, .attempts = attempts});
    }
}
