#include "smp/upload_loop.h"

#include "smp/exchange.h"
#include "support/logging.h"

#include <QCborValue>
#include <QDeadlineTimer>
#include <QList>
#include <algorithm>
#include <deque>
#include <utility>

namespace smp {
namespace {

const tw::Logger& transport_log() {
    static const tw::Logger log(QString::fromLatin1(TRANSPORT_LOG_CHANNEL));
    return log;
}

// The length field and the CRC around a packet: kept out of the device's buffer too, to be safe
// with servers that count them.
constexpr int FRAMING_OVERHEAD = 4;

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

}  // namespace

UploadLoop::UploadLoop(SmpClient& client, UploadKind kind, int attempts, const SmpClient::OffsetCallback& on_offset)
    : _client(client), _kind(std::move(kind)), _attempts(std::max(1, attempts)), _on_offset(on_offset) {}

void UploadLoop::run() {
    _limit = _client.max_packet_size();
    int window = _client.chunks_in_flight();
    const qint64 total = _kind.total;
    qint64 off = 0;
    int stalled = 0;
    while (true) {
        const bool first = off == 0;
        if (window > 1 && !first && off < total) {
            const PipelineEnd end = _pipeline(off, window);
            if (end.done) return;
            window = 1;  // for the rest of the upload
            off = end.off;
            transport_log().debug(QStringLiteral("%1: one chunk at a time from offset %2").arg(_kind.what).arg(off));
            if (end.error) {
                if (_after_unknown_upload(*end.error, end.off, false)) return;
                off = 0;
                stalled = 0;
            }
            continue;
        }
        const Chunk chunk = _chunk_at(off, first);
        const RawResponse response = _send(chunk.request, first, off);
        if (const auto error = response.error()) {
            if (_after_unknown_upload(*error, off, first)) return;
            off = 0;
            stalled = 0;
            continue;
        }
        const qint64 next = _acknowledged(response, chunk, first);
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

UploadLoop::Chunk UploadLoop::_chunk_at(qint64 off, bool first) {
    const qsizetype n =
        fit_chunk([&](qsizetype len) { return _kind.build(off, len, first); }, _kind.total - off, _limit);
    if (n <= 0 && _kind.total > 0) {
        // What the device sent, not the clamped limit (a buf_size of -1 is no "0-byte buffer").
        const auto reported = _client.reported_buffer_size();
        const QString size = reported ? QStringLiteral("the device's buffer size %1").arg(*reported)
                                      : QStringLiteral("the default packet size %1").arg(_limit);
        throw SmpFailure(QStringLiteral("%1: %2 is too small for an upload chunk").arg(_kind.what, size).toStdString());
    }
    _sent_end = first ? off + n : std::max(_sent_end, off + n);
    return {_kind.build(off, n, first), off, off + n, _sent_end};
}

qint64 UploadLoop::_acknowledged(const RawResponse& response, const Chunk& chunk, bool first) {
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

bool UploadLoop::_after_unknown_upload(const ErrorInfo& error, qint64 off, bool first) {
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
        throw SmpErrorResponse(error,
                               QStringLiteral("%1 at offset %2, after starting again from 0").arg(_kind.what).arg(off));
    _restarted = true;
    transport_log().warning(
        QStringLiteral("%1: the device no longer knows the upload at offset %2 (%3); starting again from 0")
            .arg(_kind.what)
            .arg(off)
            .arg(error.to_string()));
    return false;
}

UploadLoop::PipelineEnd UploadLoop::_pipeline(qint64 off, int window) {
    struct InFlight {
        Header header;
        Chunk chunk;
    };
    std::deque<InFlight> flight;
    qint64 next = off;
    int damaged = 0;
    while (true) {
        while (int(flight.size()) < window && next < _kind.total) {
            const Chunk chunk = _chunk_at(next, false);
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
        const qint64 reported = _acknowledged(arrival.response, answered, false);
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

RawResponse UploadLoop::_send(const Request& request, bool first, qint64 off) {
    const bool bounded = first && _kind.first_bound;
    const QDeadlineTimer bound = bounded ? QDeadlineTimer(to_ms(*_kind.first_bound)) : QDeadlineTimer();
    DamageTally damage;
    QList<Header> sent;  // every attempt: a late answer to an earlier one serves as well
    for (int attempt = 1;; ++attempt) {
        tw::Seconds wait = first ? _kind.first_timeout : _kind.chunk_timeout;
        if (bounded) wait = std::min<tw::Seconds>(wait, std::chrono::milliseconds(bound.remainingTime()));
        sent.append(_client.write_request(request, wait));
        const auto arrival = _client.read_answer(sent, QDeadlineTimer(to_ms(wait)));
        if (arrival.index >= 0) return arrival.response;
        const bool last = attempt >= _attempts || (bounded && bound.hasExpired());
        if (!arrival.damage.isEmpty()) {
            damage.add(arrival.damage);
            if (last)
                throw SmpDamagedResponse(
                    QStringLiteral("%1 at offset %2: %3").arg(_kind.what).arg(off).arg(damage.message()).toStdString());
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
                                 .arg(_kind.first_bound->count())
                                 .toStdString());
        if (last) {
            if (damage.any())
                throw SmpDamagedResponse(
                    QStringLiteral("%1 at offset %2: %3").arg(_kind.what).arg(off).arg(damage.message()).toStdString());
            throw SmpTimeout(no_response_text(_client.port_name(), wait, sent.last()).toStdString());
        }
        transport_log().warning(QStringLiteral("%1: no answer at offset %2 (attempt %3/%4); sending again")
                                    .arg(_kind.what)
                                    .arg(off)
                                    .arg(attempt)
                                    .arg(_attempts));
    }
}

}  // namespace smp
