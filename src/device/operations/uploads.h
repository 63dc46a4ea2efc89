#pragma once
// The two upload loops, with their progress reports, retries and stop points: an image into
// an MCUboot slot, a file onto the tracker's file system. An upload stops at its next chunk
// once a stop is requested.

#include "device/operations/upload_progress.h"
#include "device/session/tracker_session.h"

#include <functional>

class Uploads {
public:
    static constexpr std::chrono::milliseconds RETRY_PAUSE{100};

    explicit Uploads(TrackerSession& session) : _session(session) {}

    void image(const QByteArray& bin_data, int retries, int image = 0);
    void file(const QByteArray& bin_data, int retries, const QString& upload_path,
              tw::Seconds timeout = std::chrono::seconds(60));

private:
    // `attempt` sends the whole data, telling `report` of each acknowledged offset; up to
    // `retries` attempts in all. `failed` (may be empty) hears of each failed attempt: the
    // failure, the last offset the progress filter kept, the attempts left.
    using Attempt = std::function<void(const std::function<void(qint64)>& report)>;
    using Failed = std::function<void(const std::exception& e, qint64 reached, int retries_left)>;
    void _with_retries(qint64 total, int retries, UploadProgressFilter::Baseline baseline, const Attempt& attempt,
                       const Failed& failed);

    TrackerSession& _session;
};
