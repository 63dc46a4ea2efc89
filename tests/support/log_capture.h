/*
 * Registers a sink that appends each log line to a list, and hands readers a copy of that list.
 * One mutex guards the list, as lines may come from other threads, and the filters work on the
 * copy after the lock is released.
 */
#pragma once
// Collects the process-wide log's lines while it exists (tests only).

#include "support/logging.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>

class LogCapture {
public:
    LogCapture() {
        tw::logging::set_sink([this](const QString& line) {
            QMutexLocker lock(&_mutex);
            _lines << line;
        });
    }
    // Leaves no sink installed and does not put an earlier one back, so captures must not overlap.
    ~LogCapture() { tw::logging::set_sink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const {
        QMutexLocker lock(&_mutex);
        return _lines;
    }
    // Lines of one level and channel, e.g. matching("WARNING", "serial_ports").
    QStringList matching(const QString& level, const QString& channel) const {
        // Both parts are escaped, so a '.' in a channel matches only itself.
        return lines().filter(QRegularExpression(
            QStringLiteral("^%1:%2:").arg(QRegularExpression::escape(level), QRegularExpression::escape(channel))));
    }
    bool contains(const QString& line) const { return lines().contains(line); }
    void clear() {
        QMutexLocker lock(&_mutex);
        _lines.clear();
    }

private:
    mutable QMutex _mutex;
    QStringList _lines;
};
