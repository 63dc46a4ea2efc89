#pragma once
// This tracker's entry in the virtual ports file, a JSON list shared with other simulators:
// each writer touches only its own entries, under a lock, and replaces the file atomically.

#include <QString>

namespace sim {

class PortsRegistry {
public:
    explicit PortsRegistry(QString path);

    // Adds or replaces the entry of `serial`. False when the file cannot be written.
    bool publish(const QString& serial, const QString& port, const QString& control);
    bool withdraw(const QString& serial);

private:
    bool _update(const QString& serial, const QString* port, const QString& control);
    QString _path;
};

}  // namespace sim
