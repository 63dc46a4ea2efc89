#pragma once
// Speed and time left of a transfer, for progress lines: fed with (bytes done, total, now) at
// every progress step, it smooths the rate over the last few seconds, so a stall or a burst
// moves the figures gradually and a long transfer's start does not weigh on its end.
//   TransferRate rate;
//   rate.update(done, total, tw::clock().now());
//   label->setText(rate.text());  // "31.2 KiB/s, about 0:12 left", or "" while not known yet

#include "support/clock.h"

#include <QString>
#include <QtGlobal>
#include <chrono>
#include <deque>
#include <optional>

namespace tw {

class TransferRate {
public:
    static constexpr std::chrono::seconds DEFAULT_WINDOW{3};
    // Figures need at least this much time behind them: a rate from one chunk says little.
    static constexpr std::chrono::milliseconds MIN_SPAN{500};

    explicit TransferRate(Seconds window = DEFAULT_WINDOW) : _window(window) {}

    // `done` going backwards (an upload started over) starts the measurement over.
    void update(qint64 done, qint64 total, Seconds now);
    void reset();

    std::optional<double> bytes_per_second() const;
    std::optional<Seconds> time_left() const;
    // "31.2 KiB/s, about 0:12 left"; "" while the rate is not known.
    QString text() const;

    // "31.2 KiB/s" (KiB of 1024 bytes, one decimal).
    static QString format_rate(double bytes_per_second);
    // "0:12", "12:05", "1:02:03": whole seconds, rounded up, so "0:00" only when nothing is left.
    static QString format_duration(Seconds time);

private:
    struct Sample {
        Seconds time;
        qint64 done;
    };
    Seconds _window;
    qint64 _total = 0;
    std::deque<Sample> _samples;  // oldest first; the first one at or just before the window's start
};

}  // namespace tw
