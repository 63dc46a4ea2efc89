#include "smp/client.h"

#include "smp/mcuboot_image.h"
#include "support/logging.h"

#include <QCborValue>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QSerialPort>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <limits>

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

QString describe(const Header& h) {
    return QStringLiteral("op=%1 group=%2 cmd=%3 seq=%4 len=%5")
        .arg(int(h.op))
        .arg(h.group)
        .arg(h.command)
        .arg(h.sequence)
        .arg(h.length);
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

}  // namespace

struct SmpClient::Impl {
    // Made by connect(), on the thread that uses it (a QSerialPort belongs to the thread that made
    // it); kept after disconnect so a borrowed pointer sees a closed port, not a dangling one.
    std::unique_ptr<QSerialPort> port;
    FrameDecoder decoder;
    quint8 sequence = 0;
    std::optional<int> max_packet;  // asked once per connection
    int dropped_seen = 0;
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
    _impl->decoder.reset();
    _impl->max_packet.reset();
    transport_log().debug(QStringLiteral("Opened %1 at %2 baud").arg(_port_name).arg(_baud_rate));
}

void SmpClient::disconnect() {
    if (!is_connected()) return;
    _impl->port->close();
    _impl->decoder.reset();
    _impl->max_packet.reset();
    transport_log().debug(QStringLiteral("Closed %1").arg(_port_name));
}

bool SmpClient::is_connected() const { return _impl && _impl->port && _impl->port->isOpen(); }

QSerialPort* SmpClient::serial_port() const { return is_connected() ? _impl->port.get() : nullptr; }

RawResponse SmpClient::request_raw(const Request& request, std::optional<double> timeout_s) {
    if (!is_connected())
        throw SmpPortError(QStringLiteral("Not connected to serial port %1").arg(_port_name).toStdString());
    QSerialPort& port = *_impl->port;
    port.clearError();  // errors are sticky; a timeout of the last request is no failure of this one
    const double timeout = timeout_s.value_or(_timeout_s);
    QDeadlineTimer deadline(to_ms(timeout));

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

    const Op expected_op = response_op(request.op);
    while (true) {
        if (port.bytesAvailable() == 0) {
            const qint64 remaining = deadline.remainingTime();
            if (remaining <= 0 || !port.waitForReadyRead(int(remaining))) {
                if (port.error() != QSerialPort::NoError && port.error() != QSerialPort::TimeoutError)
                    throw_port_failure(port, _port_name, "Read from");
                if (deadline.hasExpired())
                    throw SmpTimeout(QStringLiteral("No response from the device on %1 within %2 s (%3)")
                                         .arg(_port_name)
                                         .arg(timeout)
                                         .arg(describe(header))
                                         .toStdString());
                continue;
            }
        }
        const QByteArray bytes = port.readAll();
        const QList<QByteArray> packets = _impl->decoder.feed(bytes);
        const QByteArray text = _impl->decoder.take_text();
        if (!text.isEmpty()) transport_log().debug(QStringLiteral("Skipped %1 bytes outside frames").arg(text.size()));
        if (_impl->decoder.dropped() != _impl->dropped_seen) {
            transport_log().warning(QStringLiteral("Dropped %1 packet(s) with a bad length or CRC")
                                        .arg(_impl->decoder.dropped() - _impl->dropped_seen));
            _impl->dropped_seen = _impl->decoder.dropped();
        }
        for (const QByteArray& bytes_of_packet : packets) {
            const auto decoded = decode_packet(bytes_of_packet);
            if (!decoded) {
                packet_log().warning(QStringLiteral("Dropped a packet whose header length disagrees with its size"));
                continue;
            }
            const Header& h = decoded->header;
            if (h.op != expected_op || h.group != header.group || h.command != header.command ||
                h.sequence != header.sequence) {
                packet_log().warning(
                    QStringLiteral("Skipped a packet that does not answer the request (%1; expected %2)")
                        .arg(describe(h), describe(header)));
                continue;
            }
            packet_log().debug(QStringLiteral("Response %1").arg(describe(h)));
            return RawResponse::from_packet(*decoded);
        }
    }
}

int SmpClient::max_packet_size() {
    if (_impl->max_packet) return *_impl->max_packet;
    int size = DEFAULT_MAX_PACKET;
    try {
        const auto response = request(McumgrParamsRequest{});
        if (response.is_success()) {
            size = int(std::clamp<qint64>(response.value().buf_size, 0, LARGEST_PACKET));
            transport_log().debug(QStringLiteral("Device buffer size %1").arg(size));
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
    return size;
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

// The chunk loop of both uploads: sends chunks, follows the offset the device reports, sends a
// chunk again when its answer is lost, and finds out where the device stands when it no longer
// knows the upload.
class UploadLoop {
public:
    UploadLoop(SmpClient& client, UploadKind kind, int attempts, const SmpClient::OffsetCallback& on_offset)
        : _client(client), _kind(std::move(kind)), _attempts(std::max(1, attempts)), _on_offset(on_offset) {}

    void run() {
        const int limit = _client.max_packet_size();
        const qint64 total = _kind.total;
        qint64 off = 0;
        int stalled = 0;
        bool restarted = false;
        while (true) {
            const bool first = off == 0;
            const qsizetype n =
                fit_chunk([&](qsizetype len) { return _kind.build(off, len, first); }, total - off, limit);
            if (n <= 0 && total > 0)
                throw SmpFailure(QStringLiteral("%1: the device's %2-byte buffer is too small for an upload chunk")
                                     .arg(_kind.what)
                                     .arg(limit)
                                     .toStdString());
            const RawResponse response = send(_kind.build(off, n, first), first, off);
            if (const auto error = response.error()) {
                if (first || error->rc != RC_UNKNOWN_UPLOAD)
                    throw SmpErrorResponse(*error, QStringLiteral("%1 at offset %2").arg(_kind.what).arg(off));
                if (off + n == total && _kind.proves_complete && _kind.proves_complete()) {
                    transport_log().warning(
                        QStringLiteral("%1: the device no longer knows the upload after its last chunk (%2), and "
                                       "shows that it holds all of it")
                            .arg(_kind.what, error->to_string()));
                    if (_on_offset) _on_offset(total);
                    return;
                }
                if (restarted)
                    throw SmpErrorResponse(
                        *error,
                        QStringLiteral("%1 at offset %2, after starting again from 0").arg(_kind.what).arg(off));
                restarted = true;
                transport_log().warning(
                    QStringLiteral("%1: the device no longer knows the upload at offset %2 (%3); starting again from 0")
                        .arg(_kind.what)
                        .arg(off)
                        .arg(error->to_string()));
                off = 0;
                stalled = 0;
                continue;
            }
            const qint64 next = _kind.read_off(response);
            if (next < 0 || next > total)
                throw SmpFailure(QStringLiteral("%1: the device reported offset %2 outside the %3 bytes being uploaded")
                                     .arg(_kind.what)
                                     .arg(next)
                                     .arg(total)
                                     .toStdString());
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
    // One chunk with its attempts. The first chunk's waits are bounded together (device I/O
    // time, so real time): a silent device is given up after the bound, not after all attempts.
    RawResponse send(const Request& request, bool first, qint64 off) {
        const bool bounded = first && std::isfinite(_kind.first_bound);
        const QDeadlineTimer bound = bounded ? QDeadlineTimer(to_ms(_kind.first_bound)) : QDeadlineTimer();
        for (int attempt = 1;; ++attempt) {
            double wait = first ? _kind.first_timeout : _kind.chunk_timeout;
            if (bounded) wait = std::min(wait, double(bound.remainingTime()) / 1000.0);
            try {
                return _client.request_raw(request, wait);
            } catch (const SmpTimeout&) {
                if (bounded && bound.hasExpired())
                    throw SmpTimeout(QStringLiteral("%1: no answer to the first chunk within %2 s")
                                         .arg(_kind.what)
                                         .arg(_kind.first_bound)
                                         .toStdString());
                if (attempt >= _attempts) throw;
                transport_log().warning(QStringLiteral("%1: no answer at offset %2 (attempt %3/%4); sending again")
                                            .arg(_kind.what)
                                            .arg(off)
                                            .arg(attempt)
                                            .arg(_attempts));
            }
        }
    }

    SmpClient& _client;
    UploadKind _kind;
    int _attempts;
    const SmpClient::OffsetCallback& _on_offset;
};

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
