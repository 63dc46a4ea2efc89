#pragma once
// The UART between host and device: without a baud rate bytes pass at once; with one they take
// the time 8N1 takes (10 bits a byte) in each direction, and every device response is held back
// by the latency (like an FTDI latency timer; its low latency mode holds back at most 1 ms).

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <deque>

namespace sim {

class LineModel : public QObject {
    Q_OBJECT
public:
    LineModel(int baud, int latency_ms, QObject* parent = nullptr);

    void from_host(const QByteArray& bytes);
    void from_device(const QByteArray& bytes);
    void clear();
    // The driver's low latency request: 1 ms (or less, when the line models less) until undone.
    void set_low_latency(bool low) { _low_latency = low; }
    int latency_ms() const { return _low_latency ? qMin(_latency_ms, 1) : _latency_ms; }

signals:
    void to_device(const QByteArray& bytes);
    void to_host(const QByteArray& bytes);

private:
    struct Chunk {
        qint64 ready_ms;
        QByteArray bytes;
    };
    struct Direction {
        std::deque<Chunk> queue;
        double credit = 0;  // bytes the line could have carried since the last tick
    };
    void _tick();
    void _pump(Direction& d, double budget, bool down);

    int _baud;
    int _latency_ms;
    bool _low_latency = false;
    QElapsedTimer _clock;
    qint64 _last_tick_us = 0;
    QTimer _timer;
    Direction _up;    // host -> device
    Direction _down;  // device -> host
};

}  // namespace sim
