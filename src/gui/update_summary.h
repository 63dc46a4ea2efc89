#pragma once
// What a finished update changed, for its completion box: the versions shown before and after
// and the time it took ("Device firmware 1.2.0 -> 1.3.0, BLE firmware 1.0.0 -> 2.0.1, 1 min 12 s").

#include "support/clock.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <utility>

class UpdateSummary {
public:
    using VersionSource = std::function<QString()>;  // the version the window shows now
    using Component = std::pair<QString, VersionSource>;

    // An update of `components` starts now: notes each one's version and the clock.
    void begin(const QList<Component>& components);
    // The update ended otherwise: nothing to summarise.
    void cancel() { _running.reset(); }
    // The summary of the update begun last, read against the versions shown now; empty when
    // none was begun. Ends the record.
    QString finish();

private:
    struct Noted {
        QString name;
        QString before;
        VersionSource now;
    };
    struct Running {
        QList<Noted> components;
        tw::Seconds started_at{};
    };
    std::optional<Running> _running;
};
