#pragma once
// Which attached trackers a fleet update serves: every one (--all), or those named by USB
// serial number or by port. The same enumeration and USB ids as the window's device list.

#include <QList>
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace fleet {

struct Target {
    QString serial;  // USB serial number ("" when the port reports none)
    QString port;
};

struct TargetSelection {
    bool all = false;
    QStringList serials;
    QStringList ports;
};

// No tracker found, or one that was named is not attached.
class NoTrackerError : public std::runtime_error {
public:
    explicit NoTrackerError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// The trackers to update, each once, ordered by serial number. Throws NoTrackerError.
QList<Target> find_targets(const TargetSelection& selection);

}  // namespace fleet
