#pragma once
// SMP client over a serial port, used with Qt SerialPort's blocking API on the thread that
// owns it (no event loop needed). One request and its response at a time, but for the uploads
// (upload_loop.h), which keep several chunks in flight through write_request and read_answer.

#include "smp/commands.h"
#include "smp/framing.h"
#include "support/clock.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QSerialPort;

namespace smp {

// Log channels of the client: the application limits both to warnings.
constexpr const char* TRANSPORT_LOG_CHANNEL = "smp.transport";
constexpr const char* PACKET_LOG_CHANNEL = "smp.packet";

constexpr qint32 DEFAULT_BAUD = 921600;
// Without an answer to MCUmgr parameters: a packet that fits the UART transport's default MTU.
constexpr int DEFAULT_MAX_PACKET = 256;
constexpr std::chrono::seconds IMAGE_UPLOAD_FIRST_CHUNK_TIMEOUT{10};
// All waits for the answer to an image upload's first chunk together: the device erases its slot
// then, which a few seconds cover; a device still silent after this is given up.
constexpr std::chrono::seconds IMAGE_UPLOAD_FIRST_CHUNK_BOUND{20};

// Port failures: cannot open, not connected, a read or write error, the device gone (the port
// closed under us or the USB-UART unplugged).
class SmpPortError : public SmpFailure {
public:
    using SmpFailure::SmpFailure;
};

// No matching response within the timeout.
class SmpTimeout : public SmpFailure {
public:
    using SmpFailure::SmpFailure;
};

// Answers came but none could be used: damaged on the line (a bad CRC, a length that does not
// match) or a header that belongs to another request. Sent again at once while attempts remain.
class SmpDamagedResponse : public SmpMalformedResponse {
public:
    using SmpMalformedResponse::SmpMalformedResponse;
};

// The device broke the upload protocol (it acknowledged data that was never sent).
class SmpProtocolError : public SmpMalformedResponse {
public:
    using SmpMalformedResponse::SmpMalformedResponse;
};

class SmpClient {
public:
    // `retries`: attempts in all for one upload chunk that gets no answer (a lost frame; the
    // first chunk of an image upload is bounded in time as well, see image_upload); plain
    // requests make exactly one attempt (the caller retries them).
    SmpClient(QString port_name, qint32 baud_rate = DEFAULT_BAUD, int retries = 10,
              tw::Seconds timeout = std::chrono::seconds(2));
    ~SmpClient();
    SmpClient(const SmpClient&) = delete;
    SmpClient& operator=(const SmpClient&) = delete;

    // Opens the port (8N1, no flow control). Throws SmpPortError. Connecting again is a no-op.
    void connect();
    // Closes the port; harmless when not connected.
    void disconnect();
    bool is_connected() const;

    // The open port while connected, else nullptr. Borrowed by the serial shell.
    QSerialPort* serial_port() const;

    const QString& port_name() const { return _port_name; }
    qint32 baud_rate() const { return _baud_rate; }
    int retries() const { return _retries; }
    tw::Seconds timeout() const { return _timeout; }

    // SMP version written in request headers (SMP_V1 by default, understood by every server).
    void set_protocol_version(quint8 version) { _version = version; }

    // Bound on all waits for the answer to an image upload's first chunk together
    // (IMAGE_UPLOAD_FIRST_CHUNK_BOUND by default; tests use small ones).
    void set_first_chunk_bound(tw::Seconds bound) { _first_chunk_bound = bound; }
    tw::Seconds first_chunk_bound() const { return _first_chunk_bound; }

    // One request. Returns the matching response (success or error); answers of earlier requests
    // are skipped. An answer that arrives damaged (or whose header belongs to another request)
    // gets a read sent again at once, `retries` attempts in all; a write is never repeated here.
    // Throws SmpTimeout when nothing usable arrives within `timeout` (default: the client's)
    // and nothing damaged came either, SmpDamagedResponse when damaged answers came,
    // SmpPortError on port failures, SmpMalformedResponse when the matching response cannot be
    // read.
    RawResponse request_raw(const Request& request, std::optional<tw::Seconds> timeout = {});

    template <class R>
    Response<typename R::Response> request(const R& request, std::optional<tw::Seconds> timeout = {}) {
        return Response<typename R::Response>(request_raw(request.encode(), timeout));
    }

    // Called with each offset the device acknowledged; the last call has offset == total. After
    // a restart from offset 0 (below) the offsets start again from the beginning.
    // The callback may throw to abandon the upload.
    using OffsetCallback = std::function<void(qint64 offset)>;

    // Uploads an image to image number `image`. Each wait for the first chunk's answer lasts
    // `first_chunk_timeout` (the device erases its slot then), all of them together at most
    // first_chunk_bound(); later chunks wait the default timeout. Follows the offset the device
    // reports, so a device that already holds part of this image resumes there. A chunk that
    // gets no answer, or a damaged one, is sent again (`retries` attempts in all).
    // With a device that reports room for several requests (MCUmgr parameters, buf_count >= 2)
    // up to chunks_in_flight() chunks travel at once after the first answer; an unexpected
    // offset, an error or a timeout drops back to one at a time for the rest of the upload.
    // A later answer acknowledging more than was sent throws SmpProtocolError.
    // A device that no longer knows the upload (rc 3 to a later chunk: it reset, or it finished
    // and the answer to the last chunk was lost) is asked for its image state when that chunk
    // was the last: slot 1 holding this image's hash completes the upload. Otherwise the upload
    // starts again from offset 0, once.
    // Throws SmpErrorResponse, SmpTimeout, SmpPortError, SmpMalformedResponse, or SmpFailure when
    // the device reports an offset outside the image.
    void image_upload(const QByteArray& image, int image_number = 0, const OffsetCallback& on_offset = {},
                      tw::Seconds first_chunk_timeout = IMAGE_UPLOAD_FIRST_CHUNK_TIMEOUT);

    // Uploads a file to `device_path`; every chunk waits up to `chunk_timeout`. A device that
    // no longer knows the upload gets it again from offset 0, once: without a way to read the
    // file back, only a final offset acknowledged by the device proves the file complete.
    // Same failures.
    void file_upload(const QByteArray& data, const QString& device_path, tw::Seconds chunk_timeout,
                     const OffsetCallback& on_offset = {});

    // Largest SMP packet (header + CBOR) this connection sends: from the device's MCUmgr
    // parameters, asked once per connection, else DEFAULT_MAX_PACKET.
    int max_packet_size();
    // buf_size as the device's MCUmgr parameters gave it (unchecked: it may be 0 or negative);
    // empty when the device did not answer them.
    std::optional<qint64> reported_buffer_size();
    // Chunks an upload keeps in flight: min(buf_count - 1, 3) from the device's MCUmgr
    // parameters, 1 without them.
    int chunks_in_flight();

    // Console text (bytes outside frames) read since the last request, up to CONSOLE_TEXT_KEPT
    // bytes (the latest); cleared by the next request. Cut where the last answer ended: a reset
    // tracker's first lines may arrive in the same read as the answer to the reset, its old
    // firmware's last ones before it.
    struct ConsoleText {
        QByteArray before_answer;
        QByteArray after_answer;
    };
    ConsoleText take_console_text();
    static constexpr qsizetype CONSOLE_TEXT_KEPT = 4096;

    // The two halves of an exchange, for callers that keep several requests in flight (the
    // uploads): request_raw() is both with its attempts.

    // One answer to an outstanding request (index >= 0), one damaged answer (damage set), or
    // neither before the deadline.
    struct Arrival {
        int index = -1;
        RawResponse response;
        QString damage;
        bool timed_out() const { return index < 0 && damage.isEmpty(); }
        static Arrival answer(int index, RawResponse response) { return {index, std::move(response), {}}; }
        static Arrival damaged(QString why) { return {-1, {}, std::move(why)}; }
    };
    // Writes one request with a fresh sequence number; returns its header. Damaged frames that
    // came before it are dropped: they cannot be its answer. Throws SmpPortError, SmpTimeout.
    Header write_request(const Request& request, tw::Seconds timeout);
    // Waits until `deadline` for an answer to one of `outstanding` (by sequence number, op,
    // group and command); answers to other requests are skipped. A damaged answer ends the
    // wait early when no intact one follows it within a short grace. Throws SmpPortError.
    Arrival read_answer(const QList<Header>& outstanding, const QDeadlineTimer& deadline);

private:
    struct Impl;
    // Reads what the port brings within `wait_ms` (< 0: only what is there) into the decoded
    // events and the console text; false when nothing came.
    bool _take_input(qint64 wait_ms);
    // Drops the damaged frames that arrived so far.
    void _forget_damaged_input();
    void _ask_parameters();
    QString _port_name;
    qint32 _baud_rate;
    int _retries;
    tw::Seconds _timeout;
    tw::Seconds _first_chunk_bound = IMAGE_UPLOAD_FIRST_CHUNK_BOUND;
    quint8 _version = SMP_V1;
    std::unique_ptr<Impl> _impl;
};

}  // namespace smp
