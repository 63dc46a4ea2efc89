/*
 * Derives speed and time left from the two ends of a queue of (time, bytes) samples. update()
 * feeds and trims the queue; the queries only read it, so their figures hold until the next
 * update() or reset(). An unknown rate makes text() empty.
 */
#include "support/transfer_rate.h"

#include "support/duration_text.h"

#include <algorithm>
#include <cmath>

namespace tw {

void TransferRate::update(qint64 done, qint64 total, Seconds now) {
    // Runs before _total is set, as reset() zeroes it. Equal values pass, so a stall still adds
    // samples and pulls the rate down.
    if (!_samples.empty() && (done < _samples.back().done || now < _samples.back().time)) reset();
    _total = total;
    _samples.push_back({now, done});
    // Keep one sample at or before the window's start, so the window is always fully covered.
    while (_samples.size() > 2 && _samples[1].time <= now - _window) _samples.pop_front();
}

void TransferRate::reset() {
    _samples.clear();
    _total = 0;
}

std::optional<double> TransferRate::bytes_per_second() const {
    if (_samples.size() < 2) return std::nullopt;
    const Sample& first = _samples.front();
    const Sample& last = _samples.back();
    const Seconds span = last.time - first.time;
    // Also keeps a zero span out of the division below.
    if (span < MIN_SPAN) return std::nullopt;
    return double(last.done - first.done) / span.count();
}

std::optional<Seconds> TransferRate::time_left() const {
    const auto rate = bytes_per_second();
    if (!rate) return std::nullopt;
    const qint64 left = std::max<qint64>(0, _total - _samples.back().done);
    // Tested before the rate, so a finished transfer whose rate fell to zero gives zero, not
    // unknown.
    if (left == 0) return Seconds::zero();
    if (*rate <= 0) return std::nullopt;
    return Seconds(double(left) / *rate);
}

QString TransferRate::text() const {
    const auto rate = bytes_per_second();
    if (!rate) return {};
    const auto left = time_left();
    if (!left) return format_rate(*rate);  // stalled: no end in sight
    return QStringLiteral("%1, about %2 left").arg(format_rate(*rate), format_duration(*left));
}

QString TransferRate::format_rate(double bytes_per_second) {
    return QStringLiteral("%1 KiB/s").arg(bytes_per_second / 1024.0, 0, 'f', 1);
}

QString TransferRate::format_duration(Seconds time) { return clock_text(time, Rounding::Up); }

}  // namespace tw
