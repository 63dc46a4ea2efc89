/*
 * Turns fractional seconds into text by first reducing them to a whole count, then splitting that
 * into hours, minutes and seconds.
 */
#include "support/duration_text.h"

#include <cmath>

namespace tw {

QString duration_text(Seconds time) {
    const double seconds = time.count();
    const qint64 total = seconds > 0 ? qint64(std::floor(seconds)) : 0;
    // 3725 s gives 1 h, 62 % 60 = 2 min and 5 s, shown as "1 h 02 min": from an hour on the
    // seconds are dropped.
    const qint64 hours = total / 3600, minutes = total / 60 % 60, secs = total % 60;
    if (hours > 0) return QStringLiteral("%1 h %2 min").arg(hours).arg(minutes, 2, 10, QLatin1Char('0'));
    if (minutes > 0) return QStringLiteral("%1 min %2 s").arg(minutes).arg(secs);
    return QStringLiteral("%1 s").arg(secs);
}

QString clock_text(Seconds time, Rounding rounding) {
    const double seconds = time.count();
    // Infinity and NaN become 0 here, since neither can be converted to an integer.
    const double positive = std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0;
    // Up: a hair over a whole second (float noise of a deadline) is not one second more.
    const qint64 total = rounding == Rounding::Up ? qint64(std::ceil(positive - 1e-9)) : qint64(std::floor(positive));
    const qint64 h = total / 3600, m = total / 60 % 60, s = total % 60;
    if (h > 0) return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

}  // namespace tw
