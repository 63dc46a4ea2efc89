#include "smp/client.h"

#include "support/logging.h"

#include <QCborValue>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QSerialPort>
#include <QThread>
#include <algorithm>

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

    if (port.write(frames) != frames.size())
        throw SmpPortError(QStringLiteral("Write to %1 failed: %2").arg(_port_name, port.errorString()).toStdString());
    while (port.bytesToWrite() > 0) {
        if (!port.waitForBytesWritten(int(std::max<qint64>(1, deadline.remainingTime())))) {
            if (port.error() != QSerialPort::NoError && port.error() != QSerialPort::TimeoutError)
                throw SmpPortError(
                    QStringLiteral("Write to %1 failed: %2").arg(_port_name, port.errorString()).toStdString());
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
                if (port.error() != QSerialPort::NoError && port.error() != QSerialPort::TimeoutError) {
                    const QString why = port.errorString();
                    throw SmpPortError(QStringLiteral("Read from %1 failed: %2").arg(_port_name, why).toStdString());
                }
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

}  // namespace

// Shared by image and file upload: send chunks, follow the offset the device reports.
// `build(off, n, first)` makes the request for n bytes at `off`; `first` chunks (off 0) carry the
// upload's description. `read_off` takes the next offset from a success response.
static void run_upload(SmpClient& client, const QString& what, qint64 total,
                       const std::function<Request(qint64, qsizetype, bool)>& build,
                       const std::function<qint64(const RawResponse&)>& read_off, double first_timeout,
                       double chunk_timeout, int attempts, const SmpClient::OffsetCallback& on_offset) {
    const int limit = client.max_packet_size();
    qint64 off = 0;
    int stalled = 0;
    attempts = std::max(1, attempts);
    while (true) {
        const bool first = off == 0;
        const qsizetype n = fit_chunk([&](qsizetype len) { return build(off, len, first); }, total - off, limit);
        if (n <= 0 && total > 0)
            throw SmpFailure(QStringLiteral("%1: the device's %2-byte buffer is too small for an upload chunk")
                                 .arg(what)
                                 .arg(limit)
                                 .toStdString());
        const Request request = build(off, n, first);
        std::optional<RawResponse> response;
        for (int attempt = 1; !response; ++attempt) {
            try {
                response = client.request_raw(request, first ? first_timeout : chunk_timeout);
            } catch (const SmpTimeout& e) {
                if (attempt >= attempts) throw;
                transport_log().warning(QStringLiteral("%1: no answer at offset %2 (attempt %3/%4); sending again")
                                            .arg(what)
                                            .arg(off)
                                            .arg(attempt)
                                            .arg(attempts));
            }
        }
        if (const auto error = response->error())
            throw SmpErrorResponse(*error, QStringLiteral("%1 at offset %2").arg(what).arg(off));
        const qint64 next = read_off(*response);
        if (next < 0 || next > total)
            throw SmpFailure(QStringLiteral("%1: the device reported offset %2 outside the %3 bytes being uploaded")
                                 .arg(what)
                                 .arg(next)
                                 .arg(total)
                                 .toStdString());
        if (next == off && total > 0) {
            if (++stalled >= attempts)
                throw SmpFailure(
                    QStringLiteral("%1: the device accepts no data at offset %2").arg(what).arg(off).toStdString());
        } else {
            stalled = 0;
        }
        off = next;
        if (on_offset) on_offset(off);
        if (off >= total) return;
    }
}

void SmpClient::image_upload(const QByteArray& image, int image_number, const OffsetCallback& on_offset,
                             double first_chunk_timeout_s) {
    const QByteArray sha = QCryptographicHash::hash(image, QCryptographicHash::Sha256);
    const qint64 total = image.size();
    auto build = [&](qint64 off, qsizetype n, bool first) {
        ImageUploadRequest r;
        r.off = off;
        r.data = image.mid(off, n);
        if (first) {
            r.image = image_number;
            r.len = total;
            r.sha = sha;
        }
        return r.encode();
    };
    auto read_off = [](const RawResponse& r) { return ImageUploadResponse::decode(r.map).off; };
    run_upload(*this, QStringLiteral("Image upload"), total, build, read_off, first_chunk_timeout_s, _timeout_s,
               _retries, on_offset);
}

void SmpClient::file_upload(const QByteArray& data, const QString& device_path, double chunk_timeout_s,
                            const OffsetCallback& on_offset) {
    const qint64 total = data.size();
    auto build = [&](qint64 off, qsizetype n, bool first) {
        FileUploadRequest r;
        r.name = device_path;
        r.off = off;
        r.data = data.mid(off, n);
        if (first) r.len = total;
        return r.encode();
    };
    auto read_off = [](const RawResponse& r) { return FileUploadResponse::decode(r.map).off; };
    run_upload(*this, QStringLiteral("File upload to %1").arg(device_path), total, build, read_off, chunk_timeout_s,
               chunk_timeout_s, _retries, on_offset);
}

}  // namespace smp
