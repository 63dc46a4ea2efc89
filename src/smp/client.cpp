#include "smp/client.h"

#include "smp/exchange.h"
#include "smp/mcuboot_image.h"
#include "smp/upload_loop.h"
#include "support/logging.h"

#include <QCborValue>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QSerialPort>
#include <QThread>
#include <algorithm>
#include <deque>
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

// The length field is 16 bits and counts the CRC.
constexpr int LARGEST_PACKET = 0xffff - 2;
// More in flight gains nothing on a serial line: three cover a 16-ms latency timer.
constexpr int MAX_CHUNKS_IN_FLIGHT = 3;
// How long an intact answer may follow a damaged one and still be taken for the request.
constexpr std::chrono::milliseconds DAMAGE_GRACE{100};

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
    qint64 console_end = 0;  // console bytes read up to the end of its line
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
    qint64 console_read = 0;                  // console bytes read since construction
    qint64 answer_console_end = 0;            // console_read where the last answer's line ended

    void forget_line() {
        decoder.reset();
        console.clear();
        answer_console_end = console_read;
        events.clear();
        max_packet.reset();
        buf_count = 0;
        reported_buf_size.reset();
    }
};

SmpClient::SmpClient(QString port_name, qint32 baud_rate, int retries, tw::Seconds timeout)
    : _port_name(std::move(port_name)),
      _baud_rate(baud_rate),
      _retries(retries),
      _timeout(timeout),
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

SmpClient::ConsoleText SmpClient::take_console_text() {
    const QByteArray text = std::exchange(_impl->console, QByteArray());
    const qint64 kept_from = _impl->console_read - text.size();
    const auto cut = qsizetype(std::clamp<qint64>(_impl->answer_console_end - kept_from, 0, text.size()));
    return {.before_answer = text.first(cut), .after_answer = text.sliced(cut)};
}

bool SmpClient::is_connected() const { return _impl && _impl->port && _impl->port->isOpen(); }

QSerialPort* SmpClient::serial_port() const { return is_connected() ? _impl->port.get() : nullptr; }

Header SmpClient::write_request(const Request& request, tw::Seconds timeout) {
    if (!is_connected())
        throw SmpPortError(QStringLiteral("Not connected to serial port %1").arg(_port_name).toStdString());
    // Nothing that came before the request can answer it: damaged leftovers of earlier
    // answers (a device that sends a damaged copy too) are not charged to it.
    _forget_damaged_input();
    QSerialPort& port = *_impl->port;
    port.clearError();  // errors are sticky; a timeout of the last request is no failure of this one
    _impl->console.clear();
    _impl->answer_console_end = _impl->console_read;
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
                                     .arg(timeout.count())
                                     .arg(_port_name)
                                     .toStdString());
        }
    }
    transport_log().debug(QStringLiteral("Wrote %1 bytes").arg(frames.size()));
    return header;
}

bool SmpClient::_take_input(qint64 wait_ms) {
    QSerialPort& port = *_impl->port;
    if (port.bytesAvailable() == 0) {
        if (wait_ms < 0 || !port.waitForReadyRead(int(wait_ms))) {
            if (port.error() != QSerialPort::NoError && port.error() != QSerialPort::TimeoutError)
                throw_port_failure(port, _port_name, "Read from");
            return false;
        }
    }
    const QByteArray bytes = port.readAll();
    // Line by line, so that a dropped packet keeps its place among the others, and the
    // console text its place before or after an answer.
    QByteArray text;
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype nl = bytes.indexOf('\n', at);
        const qsizetype end = nl < 0 ? bytes.size() : nl + 1;
        QList<QByteArray> packets = _impl->decoder.feed(QByteArrayView(bytes).sliced(at, end - at));
        text += _impl->decoder.take_text();
        const qint64 console_end = _impl->console_read + text.size();
        for (QByteArray& p : packets) _impl->events.push_back({std::move(p), {}, console_end});
        for (const FrameDrop why : _impl->decoder.take_drops()) _impl->events.push_back({{}, why, console_end});
        at = end;
    }
    if (!text.isEmpty()) {
        transport_log().debug(QStringLiteral("Skipped %1 bytes outside frames").arg(text.size()));
        _impl->console_read += text.size();
        _impl->console.append(text);
        if (_impl->console.size() > CONSOLE_TEXT_KEPT)
            _impl->console.remove(0, _impl->console.size() - CONSOLE_TEXT_KEPT);
    }
    return true;
}

void SmpClient::_forget_damaged_input() {
    _take_input(0);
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
        const QDeadlineTimer grace(to_ms(DAMAGE_GRACE));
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
            _impl->answer_console_end = event.console_end;
            return Arrival::answer(int(sent - outstanding.begin()), RawResponse::from_packet(*decoded));
        }
        // A line that never stops talking does not stretch the wait.
        if (until.hasExpired()) return damage.isEmpty() ? Arrival{} : Arrival::damaged(damage);
        _take_input(until.remainingTime());
    }
}

RawResponse SmpClient::request_raw(const Request& request, std::optional<tw::Seconds> timeout_for_this) {
    const tw::Seconds timeout = timeout_for_this.value_or(_timeout);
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

void SmpClient::_ask_parameters() {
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
    _ask_parameters();
    return *_impl->max_packet;
}

std::optional<qint64> SmpClient::reported_buffer_size() {
    _ask_parameters();
    return _impl->reported_buf_size;
}

int SmpClient::chunks_in_flight() {
    _ask_parameters();
    // One buffer stays free for the answer the device builds.
    return _impl->buf_count >= 2 ? std::min(_impl->buf_count - 1, MAX_CHUNKS_IN_FLIGHT) : 1;
}

namespace {

// Whether the device's image state shows `image` complete in slot 1 of `image_number`: its hash
// there is that of the image (the hash TLV, which the device reports) or of the whole upload.
bool slot1_holds(SmpClient& client, const QByteArray& image, const QByteArray& sha, int image_number,
                 tw::Seconds timeout, int attempts) {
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
                             tw::Seconds first_chunk_timeout) {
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
    kind.first_timeout = first_chunk_timeout;
    kind.first_bound = _first_chunk_bound;
    kind.chunk_timeout = _timeout;
    kind.proves_complete = [&] { return slot1_holds(*this, image, sha, image_number, _timeout, _retries); };
    UploadLoop(*this, std::move(kind), _retries, on_offset).run();
}

void SmpClient::file_upload(const QByteArray& data, const QString& device_path, tw::Seconds chunk_timeout,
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
    kind.first_timeout = chunk_timeout;
    kind.chunk_timeout = chunk_timeout;
    UploadLoop(*this, std::move(kind), _retries, on_offset).run();
}

}  // namespace smp
