#include "smp/exchange.h"

#include <algorithm>

namespace smp {

QString describe(const Header& h) {
    return QStringLiteral("op=%1 group=%2 cmd=%3 seq=%4 len=%5")
        .arg(int(h.op))
        .arg(h.group)
        .arg(h.command)
        .arg(h.sequence)
        .arg(h.length);
}

QString no_response_text(const QString& port, tw::Seconds timeout, const Header& header) {
    return QStringLiteral("No response from the device on %1 within %2 s (%3)")
        .arg(port)
        .arg(timeout.count())
        .arg(describe(header));
}

qint64 to_ms(tw::Seconds wait) { return qint64(std::max(0.0, wait.count()) * 1000.0 + 0.5); }

void DamageTally::add(const QString& why) {
    if (!_reasons.contains(why)) _reasons.append(why);
}

QString DamageTally::message() const {
    return QStringLiteral("the device's answers were damaged (%1)").arg(_reasons.join(QStringLiteral(", ")));
}

}  // namespace smp
