/*
 * Splits whole seconds into hours, minutes and seconds and shows at most the two largest units:
 * 72.9 gives "1 min 12 s", 3725 gives "1 h 02 min".
 */
#include "support/duration_text.h"

#include <cmath>

namespace tw {

QString duration_text(double seconds) {
    const qint64 total = seconds > 0 ? qint64(std::floor(seconds)) : 0;
    const qint64 hours = total / 3600, minutes = total / 60 % 60, secs = total % 60;
    if (hours > 0) return QStringLiteral("%1 h %2 min").arg(hours).arg(minutes, 2, 10, QLatin1Char('0'));
    if (minutes > 0) return QStringLiteral("%1 min %2 s").arg(minutes).arg(secs);
    return QStringLiteral("%1 s").arg(secs);
}

}  // namespace tw
