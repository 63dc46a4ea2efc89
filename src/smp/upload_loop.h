#pragma once
// The chunk loop shared by image and file uploads, on the client's public exchanges.

#include "smp/client.h"

#include <QString>
#include <functional>
#include <optional>

namespace smp {

// What differs between image and file uploads.
struct UploadKind {
    QString what;
    qint64 total = 0;
    // The request for n bytes at `off`; `first` chunks (off 0) carry the upload's description.
    std::function<Request(qint64 off, qsizetype n, bool first)> build;
    // The next offset, from a success response.
    std::function<qint64(const RawResponse&)> read_off;
    tw::Seconds first_timeout{};             // one wait for the first chunk's answer
    std::optional<tw::Seconds> first_bound;  // all those waits together; empty: only the attempts limit them
    tw::Seconds chunk_timeout{};             // one wait for a later chunk's answer
    // Asked when the device no longer knows the upload after its last chunk: true when the
    // device shows that it holds all of it. Empty: the device has no way to show it.
    std::function<bool()> proves_complete;
};

// The chunk loop of both uploads: sends chunks, follows the offset the device reports, sends a
// chunk again when its answer is lost or damaged, keeps several chunks in flight where the
// device has room for them, and finds out where the device stands when it no longer knows the
// upload.
class UploadLoop {
public:
    UploadLoop(SmpClient& client, UploadKind kind, int attempts, const SmpClient::OffsetCallback& on_offset);

    // Throws as SmpClient::image_upload describes.
    void run();

private:
    struct Chunk {
        Request request;
        qint64 off = 0;
        qint64 end = 0;
        // The furthest data sent up to and with this chunk: the most its answer may acknowledge,
        // since the device answers requests in the order they came.
        qint64 reach = 0;
    };

    struct PipelineEnd {
        bool done = false;
        qint64 off = 0;                  // where one chunk at a time goes on (the device's offset, as far as known)
        std::optional<ErrorInfo> error;  // an error answer to the chunk at `off`
    };

    // The request for the largest chunk at `off` that the device's buffer takes; notes how far
    // the data sent now reaches.
    Chunk _chunk_at(qint64 off, bool first);
    // The offset a success answer to `chunk` reports, checked: within the upload, and (but for the
    // answer to a first chunk, which may resume anywhere) no further than the chunk's reach.
    qint64 _acknowledged(const RawResponse& response, const Chunk& chunk, bool first);
    // An error answer to the chunk at `off`. A device that no longer knows the upload (rc 3 to
    // a later chunk) either shows that it holds all of it, once everything was sent (true: the
    // upload is done), or gets it again from offset 0, once (false). Any other error throws.
    bool _after_unknown_upload(const ErrorInfo& error, qint64 off, bool first);
    // Several chunks in flight from `off` (acknowledged), each at its own offset. Answers come
    // in order; one that acknowledges a chunk acknowledges the earlier ones too, so a damaged
    // answer needs no resend while later answers come. Ends when the device holds everything,
    // or on an unexpected offset, an error, a timeout or too many damaged answers in a row.
    PipelineEnd _pipeline(qint64 off, int window);
    // One chunk with its attempts: sent again at once on a damaged answer, after the wait on
    // none. The first chunk's waits are bounded together (device I/O time, so real time): a
    // silent device is given up after the bound, not after all attempts.
    RawResponse _send(const Request& request, bool first, qint64 off);

    SmpClient& _client;
    UploadKind _kind;
    int _attempts;
    const SmpClient::OffsetCallback& _on_offset;
    int _limit = 0;
    qint64 _sent_end = 0;  // the end of the furthest chunk sent since the upload (re)started
    bool _restarted = false;
};

}  // namespace smp
