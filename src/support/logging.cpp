#include "support/logging.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <cstdio>

namespace tw {
namespace {

struct LogState {
    QMutex mutex;
    bool enabled = false;
    LogLevel threshold = LogLevel::Debug;
    QHash<QString, LogLevel> channel_thresholds;
    logging::Sink sink;
    QHash<const QThread*, logging::Sink> thread_sinks;
};

LogState& state() {
    static LogState s;
    return s;
}

void write_stderr(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

}  // namespace

QString log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return QStringLiteral("DEBUG");
        case LogLevel::Info:
            return QStringLiteral("INFO");
        case LogLevel::Warning:
            return QStringLiteral("WARNING");
        case LogLevel::Error:
            return QStringLiteral("ERROR");
        case LogLevel::Critical:
            return QStringLiteral("CRITICAL");
    }
    return QStringLiteral("LEVEL %1").arg(int(level));
}

Logger::Logger(QString channel) : _channel(std::move(channel)) {}

void Logger::log(LogLevel level, const QString& message) const {
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    const bool process_wide = s.enabled || s.sink;
    const auto thread_sink = s.thread_sinks.constFind(QThread::currentThread());
    const bool for_thread = thread_sink != s.thread_sinks.constEnd();
    if (!process_wide && !for_thread) return;
    if (int(level) < int(s.threshold)) return;
    const auto bound = s.channel_thresholds.constFind(_channel);
    if (bound != s.channel_thresholds.constEnd() && int(level) < int(*bound)) return;
    const QString line = log_level_name(level) + ':' + _channel + ':' + message;
    if (for_thread) (*thread_sink)(line);
    if (!process_wide) return;
    if (s.sink) s.sink(line);
    else write_stderr(line);
}

void Logger::exception(const QString& message, const std::exception& e) const {
    log(LogLevel::Error, message + QStringLiteral("\nTraceback: ") + QString::fromUtf8(e.what()));
}

namespace logging {

void setup() {
    QMutexLocker lock(&state().mutex);
    state().enabled = true;
    state().threshold = LogLevel::Debug;
}

void set_channel_threshold(const QString& channel, LogLevel level) {
    QMutexLocker lock(&state().mutex);
    state().channel_thresholds.insert(channel, level);
}

void set_sink(Sink sink) {
    QMutexLocker lock(&state().mutex);
    state().sink = std::move(sink);
}

void set_thread_sink(const QThread* thread, Sink sink) {
    QMutexLocker lock(&state().mutex);
    if (sink) state().thread_sinks.insert(thread, std::move(sink));
    else state().thread_sinks.remove(thread);
}

QString repr(const QString& value) { return QLatin1Char('\'') + value + QLatin1Char('\''); }

QString repr_or_none(const std::optional<QString>& value) { return value ? repr(*value) : QStringLiteral("None"); }

}  // namespace logging
}  // namespace tw
