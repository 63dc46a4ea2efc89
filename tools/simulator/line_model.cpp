#include "line_model.h"

namespace sim {

LineModel::LineModel(int baud, int latency_ms, QObject* parent)
    : QObject(parent), _baud(baud), _latency_ms(latency_ms) {
    _clock.start();
    _timer.setTimerType(Qt::PreciseTimer);
    _timer.setInterval(1);
    connect(&_timer, &QTimer::timeout, this, &LineModel::_tick);
}

void LineModel::from_host(const QByteArray& bytes) {
    if (_baud <= 0) {
        emit to_device(bytes);
        return;
    }
    _up.queue.push_back({0, bytes});
    if (!_timer.isActive()) {
        // Time the line lay idle must not count as budget for the new chunk.
        _last_tick_us = _clock.nsecsElapsed() / 1000;
        _timer.start();
    }
}

void LineModel::from_device(const QByteArray& bytes) {
    if (_baud <= 0 && latency_ms() <= 0) {
        emit to_host(bytes);
        return;
    }
    _down.queue.push_back({_clock.elapsed() + latency_ms(), bytes});
    if (!_timer.isActive()) {
        _last_tick_us = _clock.nsecsElapsed() / 1000;
        _timer.start();
    }
}

void LineModel::clear() {
    _up = {};
    _down = {};
    _timer.stop();
}

void LineModel::_tick() {
    const qint64 now_us = _clock.nsecsElapsed() / 1000;
    const double budget = _baud > 0 ? double(now_us - _last_tick_us) * _baud / 10.0 / 1e6 : 1e12;
    _last_tick_us = now_us;
    _pump(_up, budget, false);
    _pump(_down, budget, true);
    if (_up.queue.empty() && _down.queue.empty()) _timer.stop();
}

void LineModel::_pump(Direction& d, double budget, bool down) {
    if (d.queue.empty()) {
        d.credit = 0;
        return;
    }
    d.credit += budget;
    const qint64 now_ms = _clock.elapsed();
    QByteArray out;
    while (!d.queue.empty() && d.queue.front().ready_ms <= now_ms && d.credit >= 1) {
        Chunk& c = d.queue.front();
        const qsizetype n = qMin<qsizetype>(c.bytes.size(), qsizetype(d.credit));
        out.append(c.bytes.left(n));
        c.bytes.remove(0, n);
        d.credit -= n;
        if (c.bytes.isEmpty()) d.queue.pop_front();
    }
    // Credit does not pile up while a response waits for its latency.
    if (!d.queue.empty() && d.queue.front().ready_ms > now_ms) d.credit = 0;
    if (out.isEmpty()) return;
    if (down) emit to_host(out);
    else emit to_device(out);
}

}  // namespace sim
