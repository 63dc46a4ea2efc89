#pragma once
// What the client and its upload loop share about one exchange: how a request is named in texts
// and logs, the text of a missing answer, the tally of damaged answers, waits in milliseconds.

#include "smp/packet.h"
#include "support/clock.h"

#include <QString>
#include <QStringList>

namespace smp {

// "op=2 group=1 cmd=1 seq=7 len=300"
QString describe(const Header& header);

QString no_response_text(const QString& port, tw::Seconds timeout, const Header& header);

// Whole milliseconds of a wait (for QDeadlineTimer and Qt's port waits); 0 for negative ones.
qint64 to_ms(tw::Seconds wait);

// Reasons in the order first seen, each once: "CRC mismatch", "CRC mismatch, ...".
class DamageTally {
public:
    void add(const QString& why);
    bool any() const { return !_reasons.isEmpty(); }
    QString message() const;

private:
    QStringList _reasons;
};

}  // namespace smp
