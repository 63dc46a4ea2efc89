#pragma once
// Speed and time left of a transfer, for progress lines: fed with (bytes done, total, now) at
// every progress step, it smooths the rate over the last few seconds, so a stall or a burst
// moves the figures gradually and a long transfer's start does not weigh on its end.
//   TransferRate rate;
//   rate.update(done, total, tw::clock().monotonic());
//   label->setText(rate.text());  // "31.2 KiB/s, about 0:12 left", or "" while not known yet

#include <QString>
#include <QtGlobal>
#include <deque>
#include <optional>

namespace tw {

class TransferRate {
public:
    static constexpr double DEFAULT_WINDOW_S = 3.0;
    // Figures need at least this much time behind them: a rate from one chunk says little.
    static constexpr double MIN_SPAN_S = 0.5;

    explicit TransferRate(double window_s = DEFAULT_WINDOW_S) : _window_s(window_s) {}

    // `done` going backwards (an upload started over) starts the measurement over.
    void update(qint64 done, qint64 total, double now);
    void reset();

    std::optional<double> bytes_per_second() const;
    std::optional<double> seconds_left() const;
    // "31.2 KiB/s, about 0:12 left"; "" while the rate is not known.
    QString text() const;

    // "31.2 KiB/s" (KiB of 1024 bytes, one decimal).
    static QString format_rate(double bytes_per_second);
    // "0:12", "12:05", "1:02:03": whole seconds, rounded up, so "0:00" only when nothing is left.
    static QString format_duration(double seconds);

private:
    struct Sample {
        double time;
        qint64 done;
    };
    double _window_s;
    qint64 _total = 0;
    std::deque<Sample> _samples;  // oldest first; the first one at or just before the window's start
};

}  // namespace tw
