#include "smp/client.h"

#include "smp/mcuboot_image.h"
#include "support/logging.h"

#include <QCborValue>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QSerialPort>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <utility>

namespace smp {
namespace {

const tw::Logger& transport_log() {
    static const tw::Logger log(QString::fromLatin1(TRANSPORT_LOG_CHANNEL));
    return log;
}

const tw::Logger& packet_log() {
    static const tw::Logger log(QString::fromLatin1(PACKET_LOG_CHANNEL));
    return log;
}

// The length field and the CRC around a packet: kept out of the device's buffer too, to be safe
// with servers that count them.
constexpr int FRAMING_OVERHEAD = 4;
// The length field is 16 bits and counts the CRC.
constexpr int LARGEST_PACKET = 0xffff - 2;
// More in flight gains nothing on a serial line: three cover a 16-ms latency timer.
constexpr int MAX_CHUNKS_IN_FLIGHT = 3;
// How long an intact answer may follow a damaged one and still be taken for the request.
constexpr double DAMAGE_GRACE_S = 0.1;

QString describe(const Header& h) {
    return QStringLiteral("op=%1 group=%2 cmd=%3 seq=%4 len=%5")
        .arg(int(h.op))
        .arg(h.group)
        .arg(h.command)
        .arg(h.sequence)
        .arg(h.length);
}

QString no_response_text(const QString& port, double timeout, const Header& header) {
    return QStringLiteral("No response from the device on %1 within %2 s (%3)")
        .arg(port)
        .arg(timeout)
        .arg(describe(header));
}

qint64 to_ms(double seconds) { return qint64(std::max(0.0, seconds) * 1000.0 + 0.5); }

// A port that fails while reading has lost its device: the USB-UART was unplugged or the port
// closed under us. The system text left behind then misleads ("Inappropriate ioctl for
// device"), so it only goes to the log.
bool device_went_away(const QSerialPort& port) {
    const auto e = port.error();
    return e == QSerialPort::ResourceError || e == QSerialPort::ReadError || e == QSerialPort::DeviceNotFoundError;
}

[[noreturn]] void throw_port_failure(const QSerialPort& port, const QString& name, const char* doing) {
    if (device_went_away(port)) {
        transport_log().debug(QStringLiteral("%1 %2 failed: %3").arg(QLatin1String(doing), name, port.errorString()));
        throw SmpPortError(QStringLiteral("The device went away (port closed or unplugged)").toStdString());
    }
    throw SmpPortError(
        QStringLiteral("%1 %2 failed: %3").arg(QLatin1String(doing), name, port.errorString()).toStdString());
}

// What the line brought: a packet, or a packet the decoder dropped (and why).
struct LineEvent {
    QByteArray packet;
    std::optional<FrameDrop> drop;
};

QString drop_text(FrameDrop why) {
    switch (why) {
        case FrameDrop::Crc:
            return QStringLiteral("CRC mismatch");
        case FrameDrop::Length:
            return QStringLiteral("a length that does not match");
        case FrameDrop::Undecodable:
            return QStringLiteral("undecodable frame");
    }
    return {};
}

// Reasons in the order first seen, each once: "CRC mismatch", "CRC mismatch, ...".
class DamageTally {
public:
    void add(const QString& why) {
        if (!_reasons.contains(why)) _reasons.append(why);
    }
    bool any() const { return !_reasons.isEmpty(); }
    QString message() const {
        return QStringLiteral("the device's answers were damaged (%1)").arg(_reasons.join(QStringLiteral(", ")));
    }

private:
    QStringList _reasons;
};

}  // namespace

struct SmpClient::Impl {
    // Made by connect(), on the thread that uses it (a QSerialPort belongs to the thread that made
    // it); kept after disconnect so a borrowed pointer sees a closed port, not a dangling one.
    std::unique_ptr<QSerialPort> port;
    FrameDecoder decoder;
    std::deque<LineEvent> events;  // decoded but not yet looked at
    quint8 sequence = 0;
    std::optional<int> max_packet;            // asked once per connection
    int buf_count = 0;                        // from the same answer; 0: not reported
    std::optional<qint64> reported_buf_size;  // buf_size as the device sent it
    QByteArray console;                       // text outside frames since the last request

    void forget_line() {
        decoder.reset();
        console.clear();
        events.clear();
        max_packet.reset();
        buf_count = 0;
        reported_buf_size.reset();
    }
};

// One answer to an outstanding request (index >= 0), one damaged answer (damage set), or neither
// before the deadline.
struct SmpClient::Arrival {
    int index = -1;
    RawResponse response;
    QString damage;
    bool timed_out() const { return index < 0 && damage.isEmpty(); }
    static Arrival answer(int index, RawResponse response) { return {index, std::move(response), {}}; }
    static Arrival damaged(QString why) { return {-1, {}, std::move(why)}; }
};

SmpClient::SmpClient(QString port_name, qint32 baud_rate, int retries, double timeout_s)
    : _port_name(std::move(port_name)),
      _baud_rate(baud_rate),
      _retries(retries),
      _timeout_s(timeout_s),
      _impl(std::make_unique<Impl>()) {}

SmpClient::~SmpClient() { disconnect(); }

void SmpClient::connect() {
    if (is_connected()) return;
    if (!_impl->port || _impl->port->thread() != QThread::currentThread())
        _impl->port = std::make_unique<QSerialPort>();
    QSerialPort& port = *_impl->port;
    port.setPortName(_port_name);
    if (!port.open(QIODevice::ReadWrite))
        throw SmpPortError(
            QStringLiteral("Cannot open serial port %1: %2").arg(_port_name, port.errorString()).toStdString());
    const bool configured = port.setBaudRate(_baud_rate) && port.setDataBits(QSerialPort::Data8) &&
                            port.setParity(QSerialPort::NoParity) && port.setStopBits(QSerialPort::OneStop) &&
                            port.setFlowControl(QSerialPort::NoFlowControl);
    if (!configured) {
        const QString why = port.errorString();
        port.close();
        throw SmpPortError(QStringLiteral("Cannot configure serial port %1: %2").arg(_port_name, why).toStdString());
    }
    port.clear(QSerialPort::AllDirections);
    _impl->forget_line();
    transport_log().debug(QStringLiteral("Opened %1 at %2 baud").arg(_port_name).arg(_baud_rate));
}

void SmpClient::disconnect() {
    if (!is_connected()) return;
    _impl->port->close();
    _impl->forget_line();
    transport_log().debug(QStringLiteral("Closed %1").arg(_port_name));
}

QByteArray SmpClient::take_console_text() { return std::exchange(_impl->console, QByteArray()); }

bool SmpClient::is_connected() const { return _impl && _impl->port && _impl->port->isOpen(); }

QSerialPort* SmpClient::serial_port() const { return is_connected() ? _impl->port.get() : nullptr; }

Header SmpClient::write_request(const Request& request, double timeout) {
    if (!is_connected())
        throw SmpPortError(QStringLiteral("Not connected to serial port %1").arg(_port_name).toStdString());
    // Nothing that came before the request can answer it: damaged leftovers of earlier
    // answers (a device that sends a damaged copy too) are not charged to it.
    forget_damaged_input();
    QSerialPort& port = *_impl->port;
    port.clearError();  // errors are sticky; a timeout of the last request is no failure of this one
    _impl->console.clear();
    const QDeadlineTimer deadline(to_ms(timeout));

    Header header;
    header.version = _version;
    header.op = request.op;
    header.group = request.group;
    header.command = request.command;
    header.sequence = _impl->sequence++;
    const QByteArray packet = encode_packet(header, QCborValue(request.body).toCbor());
    header.length = quint16(packet.size() - HEADER_SIZE);
    const QByteArray frames = encode_frames(packet);
    packet_log().debug(QStringLiteral("Request %1").arg(describe(header)));

    if (port.write(frames) != frames.size()) throw_port_failure(port, _port_name, "Write to");
    while (port.bytesToWrite() > 0) {
        if (!port.waitForBytesWritten(int(std::max<qint64>(1, deadline.remainingTime())))) {
            if (port.error() != QSerialPort::NoError && port.error() != QSerialPort::TimeoutError)
                throw_port_failure(port, _port_name, "Write to");
            if (deadline.hasExpired())
                throw SmpTimeout(QStringLiteral("Timed out after %1 s writing a request to %2")
                                     .arg(timeout)
                                     .arg(_port_name)
                                     .toStdString());
        }
    }
    transport_log().debug(QStringLiteral("Wrote %1 bytes").arg(frames.size()));
    return header;
}

bool SmpClient::take_input(qint64 wait_ms) {
    QSerialPort& port = *_impl->port;
    if (port.bytesAvailable() == 0) {
        if (wait_ms < 0 || !port.waitForReadyRead(int(wait_ms))) {
            if (port.error() != QSerialPort::NoError && port.error() != QSerialPort::TimeoutError)
                throw_port_failure(port, _port_name, "Read from");
            return false;
        }
    }
    const QByteArray bytes = port.readAll();
    // Line by line, so that a dropped packet keeps its place among the others.
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype nl = bytes.indexOf('\n', at);
        const qsizetype end = nl < 0 ? bytes.size() : nl + 1;
        for (QByteArray& p : _impl->decoder.feed(QByteArrayView(bytes).sliced(at, end - at)))
            _impl->events.push_back({std::move(p), {}});
        for (const FrameDrop why : _impl->decoder.take_drops()) _impl->events.push_back({{}, why});
        at = end;
    }
    const QByteArray text = _impl->decoder.take_text();
    if (!text.isEmpty()) {
        transport_log().debug(QStringLiteral("Skipped %1 bytes outside frames").arg(text.size()));
        _impl->console.append(text);
        if (_impl->console.size() > CONSOLE_TEXT_KEPT)
            _impl->console.remove(0, _impl->console.size() - CONSOLE_TEXT_KEPT);
    }
    return true;
}

void SmpClient::forget_damaged_input() {
    take_input(0);
    std::erase_if(_impl->events, [](const LineEvent& e) {
        const bool damaged = e.drop || !decode_packet(e.packet);
        if (damaged)
            transport_log().warning(QStringLiteral("Dropped an answer: %1 (it came before the request)")
                                        .arg(e.drop ? drop_text(*e.drop)
                                                    : QStringLiteral("a header length that does "
                                                                     "not match the packet")));
        return damaged;
    });
}

SmpClient::Arrival SmpClient::read_answer(const QList<Header>& outstanding, const QDeadlineTimer& deadline) {
    QString damage;  // the first damaged answer of this wait
    QDeadlineTimer until = deadline;
    const auto damaged = [&](QString why) {
        if (!damage.isEmpty()) return;
        damage = std::move(why);
        // An intact copy may follow the damaged one: only a line that stays without one makes
        // the damaged answer count.
        const QDeadlineTimer grace(to_ms(DAMAGE_GRACE_S));
        if (grace < until) until = grace;
    };
    while (true) {
        while (!_impl->events.empty()) {
            const LineEvent event = std::move(_impl->events.front());
            _impl->events.pop_front();
            if (event.drop) {
                const QString why = drop_text(*event.drop);
                transport_log().warning(QStringLiteral("Dropped an answer: %1").arg(why));
                damaged(why);
                continue;
            }
            const auto decoded = decode_packet(event.packet);
            if (!decoded) {
                packet_log().warning(QStringLiteral("Dropped a packet whose header length disagrees with its size"));
                damaged(QStringLiteral("a header length that does not match the packet"));
                continue;
            }
            const Header& h = decoded->header;
            const auto sent = std::find_if(outstanding.begin(), outstanding.end(),
                                           [&](const Header& s) { return s.sequence == h.sequence; });
            if (sent == outstanding.end()) {
                // An answer to an earlier request, late or sent again: not ours, not damaged.
                packet_log().debug(QStringLiteral("Skipped an answer to an earlier request (%1)").arg(describe(h)));
                continue;
            }
            if (h.op == Op::Read || h.op == Op::Write) {
                packet_log().warning(QStringLiteral("Dropped a packet with a request's op (%1; expected %2)")
                                         .arg(describe(h), describe(*sent)));
                damaged(QStringLiteral("a request's op in the answer"));
                continue;
            }
            if (h.op != response_op(sent->op) || h.group != sent->group || h.command != sent->command) {
                packet_log().warning(QStringLiteral("Dropped an answer for another request (%1; expected %2)")
                                         .arg(describe(h), describe(*sent)));
                damaged(QStringLiteral("an answer for another request"));
                continue;
            }
            packet_log().debug(QStringLiteral("Response %1").arg(describe(h)));
            return Arrival::answer(int(sent - outstanding.begin()), RawResponse::from_packet(*decoded));
        }
        // A line that never stops talking does not stretch the wait.
        if (until.hasExpired()) return damage.isEmpty() ? Arrival{} : Arrival::damaged(damage);
        take_input(until.remainingTime());
    }
}

RawResponse SmpClient::request_raw(const Request& request, std::optional<double> timeout_s) {
    const double timeout = timeout_s.value_or(_timeout_s);
    // Reading again (or echoing) is harmless; a write (a reset, a shell command) is left to the
    // caller.
    const bool repeatable =
        request.op == Op::Read || (request.group == group::OS && request.command == command::OS_ECHO);
    const int attempts = repeatable ? std::max(1, _retries) : 1;
    DamageTally damage;
    QList<Header> sent;  // every attempt: a late answer to an earlier one serves as well
    for (int attempt = 1;; ++attempt) {
        sent.append(write_request(request, timeout));
        const QDeadlineTimer deadline(to_ms(timeout));
        Arrival arrival;
        do {
            arrival = read_answer(sent, deadline);
            if (arrival.index >= 0) return arrival.response;
            if (!arrival.damage.isEmpty()) damage.add(arrival.damage);
            // The last attempt waits out its time: a good answer may still follow the damaged one.
        } while (!arrival.timed_out() && attempt >= attempts);
        if (arrival.timed_out()) break;
        transport_log().warning(QStringLiteral("Damaged answer (%1) to %2 (attempt %3/%4); sending again")
                                    .arg(arrival.damage, describe(sent.last()))
                                    .arg(attempt)
                                    .arg(attempts));
    }
    if (damage.any())
        throw SmpDamagedResponse(
            QStringLiteral("%1 on %2 (%3)").arg(damage.message(), _port_name, describe(sent.last())).toStdString());
    throw SmpTimeout(no_response_text(_port_name, timeout, sent.last()).toStdString());
}

void SmpClient::ask_parameters() {
    if (_impl->max_packet) return;
    int size = DEFAULT_MAX_PACKET;
    try {
        const auto response = request(McumgrParamsRequest{});
        if (response.is_success()) {
            _impl->reported_buf_size = response.value().buf_size;
            size = int(std::clamp<qint64>(response.value().buf_size, 0, LARGEST_PACKET));
            _impl->buf_count = int(std::clamp<qint64>(response.value().buf_count, 0, 1000));
            transport_log().debug(QStringLiteral("Device buffer size %1, %2 buffers")
                                      .arg(response.value().buf_size)
                                      .arg(response.value().buf_count));
        } else {
            transport_log().debug(QStringLiteral("Device does not report its buffer size (%1); using %2")
                                      .arg(response.error().to_string())
                                      .arg(size));
        }
    } catch (const SmpTimeout&) {
        transport_log().warning(
            QStringLiteral("No answer to MCUmgr parameters; using a %1-byte packet size").arg(size));
    } catch (const SmpMalformedResponse&) {
        transport_log().warning(QStringLiteral("Unreadable MCUmgr parameters; using a %1-byte packet size").arg(size));
    }
    _impl->max_packet = size;
}

int SmpClient::max_packet_size() {
    ask_parameters();
    return *_impl->max_packet;
}

std::optional<qint64> SmpClient::reported_buffer_size() {
    ask_parameters();
    return _impl->reported_buf_size;
}

int SmpClient::chunks_in_flight() {
    ask_parameters();
    // One buffer stays free for the answer the device builds.
    return _impl->buf_count >= 2 ? std::min(_impl->buf_count - 1, MAX_CHUNKS_IN_FLIGHT) : 1;
}

namespace {

// Largest data length in [1, remaining] whose request fits `limit`; 0 when none does.
qsizetype fit_chunk(const std::function<Request(qsizetype)>& build, qsizetype remaining, int limit) {
    auto wire_size = [&](qsizetype n) {
        return HEADER_SIZE + QCborValue(build(n).body).toCbor().size() + FRAMING_OVERHEAD;
    };
    qsizetype n = std::min<qsizetype>(remaining, limit - wire_size(0));
    // The byte string's own header grows with n by a few bytes: shrink by the excess.
    while (n > 0) {
        const qsizetype excess = wire_size(n) - limit;
        if (excess <= 0) break;
        n -= excess;
    }
    return std::max<qsizetype>(n, 0);
}

// What a device answers a chunk of an upload it does not know (MGMT_ERR_EINVAL): after a reset,
// or after it finished the upload and only its answer to the last chunk was lost.
constexpr qint64 RC_UNKNOWN_UPLOAD = 3;

// What differs between image and file uploads.
struct UploadKind {
    QString what;
    qint64 total = 0;
    // The request for n bytes at `off`; `first` chunks (off 0) carry the upload's description.
    std::function<Request(qint64 off, qsizetype n, bool first)> build;
    // The next offset, from a success response.
    std::function<qint64(const RawResponse&)> read_off;
    double first_timeout = 0;  // one wait for the first chunk's answer
    double first_bound = 0;    // all those waits together; infinite: only the attempts limit them
    double chunk_timeout = 0;  // one wait for a later chunk's answer
    // Asked when the device no longer knows the upload after its last chunk: true when the
    // device shows that it holds all of it. Empty: the device has no way to show it.
    std::function<bool()> proves_complete;
};

}  // namespace

// The chunk loop of both uploads: sends chunks, follows the offset the device reports, sends a
// chunk again when its answer is lost or damaged, keeps several chunks in flight where the
// device has room for them, and finds out where the device stands when it no longer knows the
// upload.
class UploadLoop {
public:
    UploadLoop(SmpClient& client, UploadKind kind, int attempts, const SmpClient::OffsetCallback& on_offset)
        : _client(client), _kind(std::move(kind)), _attempts(std::max(1, attempts)), _on_offset(on_offset) {}

    void run() {
        _limit = _client.max_packet_size();
        int window = _client.chunks_in_flight();
        const qint64 total = _kind.total;
        qint64 off = 0;
        int stalled = 0;
        while (true) {
            const bool first = off == 0;
            if (window > 1 && !first && off < total) {
                const PipelineEnd end = pipeline(off, window);
                if (end.done) return;
                window = 1;  // for the rest of the upload
                off = end.off;
                transport_log().debug(
                    QStringLiteral("%1: one chunk at a time from offset %2").arg(_kind.what).arg(off));
                if (end.error) {
                    if (after_unknown_upload(*end.error, end.off, false)) return;
                    off = 0;
                    stalled = 0;
                }
                continue;
            }
            const Chunk chunk = chunk_at(off, first);
            const RawResponse response = send(chunk.request, first, off);
            if (const auto error = response.error()) {
                if (after_unknown_upload(*error, off, first)) return;
                off = 0;
                stalled = 0;
                continue;
            }
            const qint64 next = acknowledged(response, chunk, first);
            if (next == off && total > 0) {
                if (++stalled >= _attempts)
                    throw SmpFailure(QStringLiteral("%1: the device accepts no data at offset %2")
                                         .arg(_kind.what)
                                         .arg(off)
                                         .toStdString());
            } else {
                stalled = 0;
            }
            off = next;
            if (_on_offset) _on_offset(off);
            if (off >= total) return;
        }
    }

private:
    struct Chunk {
        Request request;
        qint64 off = 0;
        qint64 end = 0;
        // The furthest data sent up to and with this chunk: the most its answer may acknowledge,
        // since the device answers requests in the order they came.
        qint64 reach = 0;
    };

    Chunk chunk_at(qint64 off, bool first) {
        const qsizetype n =
            fit_chunk([&](qsizetype len) { return _kind.build(off, len, first); }, _kind.total - off, _limit);
        if (n <= 0 && _kind.total > 0) {
            // What the device sent, not the clamped limit (a buf_size of -1 is no "0-byte buffer").
            const auto reported = _client.reported_buffer_size();
            const QString size = reported ? QStringLiteral("the device's buffer size %1").arg(*reported)
                                          : QStringLiteral("the default packet size %1").arg(_limit);
            throw SmpFailure(
                QStringLiteral("%1: %2 is too small for an upload chunk").arg(_kind.what, size).toStdString());
        }
        _sent_end = first ? off + n : std::max(_sent_end, off + n);
        return {_kind.build(off, n, first), off, off + n, _sent_end};
    }

    // The offset a success answer to `chunk` reports, checked: within the upload, and (but for the
    // answer to a first chunk, which may resume anywhere) no further than the chunk's reach.
    qint64 acknowledged(const RawResponse& response, const Chunk& chunk, bool first) {
        const qint64 next = _kind.read_off(response);
        if (next < 0 || next > _kind.total)
            throw SmpFailure(QStringLiteral("%1: the device reported offset %2 outside the %3 bytes being uploaded")
                                 .arg(_kind.what)
                                 .arg(next)
                                 .arg(_kind.total)
                                 .toStdString());
        if (first) {
            _sent_end = std::max(_sent_end, next);
        } else if (next > chunk.reach) {
            throw SmpProtocolError(QStringLiteral("%1: the device acknowledged offset %2, beyond the %3 bytes sent")
                                       .arg(_kind.what)
                                       .arg(next)
                                       .arg(chunk.reach)
                                       .toStdString());
        }
        return next;
    }

    // An error answer to the chunk at `off`. A device that no longer knows the upload (rc 3 to
    // a later chunk) either shows that it holds all of it, once everything was sent (true: the
    // upload is done), or gets it again from offset 0, once (false). Any other error throws.
    bool after_unknown_upload(const ErrorInfo& error, qint64 off, bool first) {
        if (first || error.rc != RC_UNKNOWN_UPLOAD)
            throw SmpErrorResponse(error, QStringLiteral("%1 at offset %2").arg(_kind.what).arg(off));
        if (_sent_end == _kind.total && _kind.proves_complete && _kind.proves_complete()) {
            transport_log().warning(
                QStringLiteral("%1: the device no longer knows the upload after its last chunk (%2), and "
                               "shows that it holds all of it")
                    .arg(_kind.what, error.to_string()));
            if (_on_offset) _on_offset(_kind.total);
            return true;
        }
        if (_restarted)
            throw SmpErrorResponse(
                error, QStringLiteral("%1 at offset %2, after starting again from 0").arg(_kind.what).arg(off));
        _restarted = true;
        transport_log().warning(
            QStringLiteral("%1: the device no longer knows the upload at offset %2 (%3); starting again from 0")
                .arg(_kind.what)
                .arg(off)
                .arg(error.to_string()));
        return false;
    }

    struct PipelineEnd {
        bool done = false;
        qint64 off = 0;                  // where one chunk at a time goes on (the device's offset, as far as known)
        std::optional<ErrorInfo> error;  // an error answer to the chunk at `off`
    };

    // Several chunks in flight from `off` (acknowledged), each at its own offset. Answers come
    // in order; one that acknowledges a chunk acknowledges the earlier ones too, so a damaged
    // answer needs no resend while later answers come. Ends when the device holds everything,
    // or on an unexpected offset, an error, a timeout or too many damaged answers in a row.
    PipelineEnd pipeline(qint64 off, int window) {
        struct InFlight {
            Header header;
            Chunk chunk;
        };
        std::deque<InFlight> flight;
        qint64 next = off;
        int damaged = 0;
        while (true) {
            while (int(flight.size()) < window && next < _kind.total) {
                const Chunk chunk = chunk_at(next, false);
                flight.push_back({_client.write_request(chunk.request, _kind.chunk_timeout), chunk});
                next = chunk.end;
            }
            if (flight.empty()) {  // the last answers were damaged: ask again from what is known
                transport_log().warning(QStringLiteral("%1: damaged answers to the last chunks; sending again from "
                                                       "offset %2")
                                            .arg(_kind.what)
                                            .arg(off));
                return {false, off, {}};
            }
            QList<Header> headers;
            for (const InFlight& f : flight) headers.append(f.header);
            const auto arrival = _client.read_answer(headers, QDeadlineTimer(to_ms(_kind.chunk_timeout)));
            if (arrival.timed_out()) {
                transport_log().warning(QStringLiteral("%1: no answer at offset %2; sending again")
                                            .arg(_kind.what)
                                            .arg(flight.front().chunk.off));
                return {false, off, {}};
            }
            if (!arrival.damage.isEmpty()) {
                transport_log().warning(QStringLiteral("%1: damaged answer (%2) at offset %3")
                                            .arg(_kind.what, arrival.damage)
                                            .arg(flight.front().chunk.off));
                if (++damaged >= _attempts) return {false, off, {}};
                flight.pop_front();  // its answer came, unusable; a later one acknowledges it
                continue;
            }
            const Chunk answered = flight[arrival.index].chunk;
            if (const auto error = arrival.response.error()) return {false, answered.off, *error};
            const qint64 reported = acknowledged(arrival.response, answered, false);
            if (reported != answered.end) {
                transport_log().warning(QStringLiteral("%1: the device reports offset %2 where %3 was expected")
                                            .arg(_kind.what)
                                            .arg(reported)
                                            .arg(answered.end));
                return {false, reported, {}};
            }
            damaged = 0;
            for (int i = 0; i <= arrival.index; ++i) {
                off = flight.front().chunk.end;
                flight.pop_front();
                if (_on_offset) _on_offset(off);
            }
            if (off >= _kind.total) return {true, off, {}};
        }
    }

    // One chunk with its attempts: sent again at once on a damaged answer, after the wait on
    // none. The first chunk's waits are bounded together (device I/O time, so real time): a
    // silent device is given up after the bound, not after all attempts.
    RawResponse send(const Request& request, bool first, qint64 off) {
        const bool bounded = first && std::isfinite(_kind.first_bound);
        const QDeadlineTimer bound = bounded ? QDeadlineTimer(to_ms(_kind.first_bound)) : QDeadlineTimer();
        DamageTally damage;
        QList<Header> sent;  // every attempt: a late answer to an earlier one serves as well
        for (int attempt = 1;; ++attempt) {
            double wait = first ? _kind.first_timeout : _kind.chunk_timeout;
            if (bounded) wait = std::min(wait, double(bound.remainingTime()) / 1000.0);
            sent.append(_client.write_request(request, wait));
            const auto arrival = _client.read_answer(sent, QDeadlineTimer(to_ms(wait)));
            if (arrival.index >= 0) return arrival.response;
            const bool last = attempt >= _attempts || (bounded && bound.hasExpired());
            if (!arrival.damage.isEmpty()) {
                damage.add(arrival.damage);
                if (last)
                    throw SmpDamagedResponse(QStringLiteral("%1 at offset %2: %3")
                                                 .arg(_kind.what)
                                                 .arg(off)
                                                 .arg(damage.message())
                                                 .toStdString());
                transport_log().warning(
                    QStringLiteral("%1: damaged answer (%2) at offset %3 (attempt %4/%5); sending again")
                        .arg(_kind.what, arrival.damage)
                        .arg(off)
                        .arg(attempt)
                        .arg(_attempts));
                continue;
            }
            if (bounded && bound.hasExpired() && !damage.any())
                throw SmpTimeout(QStringLiteral("%1: no answer to the first chunk within %2 s")
                                     .arg(_kind.what)
                                     .arg(_kind.first_bound)
                                     .toStdString());
            if (last) {
                if (damage.any())
                    throw SmpDamagedResponse(QStringLiteral("%1 at offset %2: %3")
                                                 .arg(_kind.what)
                                                 .arg(off)
                                                 .arg(damage.message())
                                                 .toStdString());
                throw SmpTimeout(no_response_text(_client.port_name(), wait, sent.last()).toStdString());
            }
            transport_log().warning(QStringLiteral("%1: no answer at offset %2 (attempt %3/%4); sending again")
                                        .arg(_kind.what)
                                        .arg(off)
                                        .arg(attempt)
                                        .arg(_attempts));
        }
    }

    SmpClient& _client;
    UploadKind _kind;
    int _attempts;
    const SmpClient::OffsetCallback& _on_offset;
    int _limit = 0;
    qint64 _sent_end = 0;  // the end of the furthest chunk sent since the upload (re)started
    bool _restarted = false;
};

namespace {

// Whether the device's image state shows `image` complete in slot 1 of `image_number`: its hash
// there is that of the image (the hash TLV, which the device reports) or of the whole upload.
bool slot1_holds(SmpClient& client, const QByteArray& image, const QByteArray& sha, int image_number, double timeout,
                 int attempts) {
    QByteArray tlv_hash;
    try {
        tlv_hash = McubootImage::from_bytes(image).sha256();
    } catch (const McubootImageError&) {}  // not an MCUboot image: only the whole upload's hash
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        try {
            const auto state = client.request(ImageStateReadRequest{}, timeout);
            if (!state.is_success()) return false;
            for (const ImageSlotState& e : state.value().images)
                if (e.slot == 1 && e.image.value_or(0) == image_number &&
                    (e.hash == sha || (!tlv_hash.isEmpty() && e.hash == tlv_hash)))
                    return true;
            return false;
        } catch (const SmpTimeout&) {
        } catch (const SmpMalformedResponse&) {
            return false;
        }
    }
    return false;
}

}  // namespace

void SmpClient::image_upload(const QByteArray& image, int image_number, const OffsetCallback& on_offset,
                             double first_chunk_timeout_s) {
    const QByteArray sha = QCryptographicHash::hash(image, QCryptographicHash::Sha256);
    UploadKind kind;
    kind.what = QStringLiteral("Image upload");
    kind.total = image.size();
    kind.build = [&](qint64 off, qsizetype n, bool first) {
        ImageUploadRequest r;
        r.off = off;
        r.data = image.mid(off, n);
        if (first) {
            r.image = image_number;
            r.len = image.size();
            r.sha = sha;
        }
        return r.encode();
    };
    kind.read_off = [](const RawResponse& r) { return ImageUploadResponse::decode(r.map).off; };
    kind.first_timeout = first_chunk_timeout_s;
    kind.first_bound = _first_chunk_bound_s;
    kind.chunk_timeout = _timeout_s;
    kind.proves_complete = [&] { return slot1_holds(*this, image, sha, image_number, _timeout_s, _retries); };
    UploadLoop(*this, std::move(kind), _retries, on_offset).run();
}

void SmpClient::file_upload(const QByteArray& data, const QString& device_path, double chunk_timeout_s,
                            const OffsetCallback& on_offset) {
    UploadKind kind;
    kind.what = QStringLiteral("File upload to %1").arg(device_path);
    kind.total = data.size();
    kind.build = [&](qint64 off, qsizetype n, bool first) {
        FileUploadRequest r;
        r.name = device_path;
        r.off = off;
        r.data = data.mid(off, n);
        if (first) r.len = data.size();
        return r.encode();
    };
    kind.read_off = [](const RawResponse& r) { return FileUploadResponse::decode(r.map).off; };
    kind.first_timeout = chunk_timeout_s;
    kind.first_bound = std::numeric_limits<double>::infinity();
    kind.chunk_timeout = chunk_timeout_s;
    UploadLoop(*this, std::move(kind), _retries, on_offset).run();
}

}  // namespace smp
