#include "support/logging.h"

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <memory>

namespace tw {
namespace {

// A channel's category and the name it points to (a category keeps only the pointer).
struct Channel {
    explicit Channel(const QString& channel) : name(channel.toUtf8()), category(name.constData()) {}
    const QByteArray name;
    QLoggingCategory category;
};

struct LogState {
    QMutex mutex;
    QHash<QString, std::shared_ptr<Channel>> channels;
    QMap<QString, LogLevel> thresholds;
    bool enabled = false;
    logging::Sink sink;
    QHash<const QThread*, logging::Sink> thread_sinks;
};

// Records are formatted at all only once logging is set up or a sink (or thread sink) is set.
std::atomic<bool> g_active{false};

LogState& state() {
    static LogState s;
    return s;
}

QtMsgType qt_type(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return QtDebugMsg;
        case LogLevel::Info:
            return QtInfoMsg;
        case LogLevel::Warning:
            return QtWarningMsg;
        case LogLevel::Error:
        case LogLevel::Critical:
            break;
    }
    return QtCriticalMsg;  // Qt has one level for both
}

LogLevel level_of(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return LogLevel::Debug;
        case QtInfoMsg:
            return LogLevel::Info;
        case QtWarningMsg:
            return LogLevel::Warning;
        case QtCriticalMsg:
        case QtFatalMsg:
            break;
    }
    return LogLevel::Critical;
}

// One whole line, flushed at once, so lines of several threads never interleave mid-line.
void write_line(std::FILE* stream, const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Every record of the process ends here: formatted as "LEVEL:Channel:message" and handed to the
// sinks (standard error, or the tests' replacement).
void write_record(LogLevel level, const char* channel, const QString& message) {
    if (!g_active.load()) return;
    const QString line = log_level_name(level) + ':' + QString::fromUtf8(channel) + ':' + message;
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    const auto thread_sink = s.thread_sinks.constFind(QThread::currentThread());
    if (thread_sink != s.thread_sinks.constEnd()) (*thread_sink)(line);
    if (s.sink) s.sink(line);
    else if (s.enabled) write_line(stderr, line);
}

// Once logging is set up, Qt's own records (and any qCDebug() on a channel) join the same log.
void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    write_record(level_of(type), context.category ? context.category : "default", message);
}

void update_active(const LogState& s) { g_active.store(s.enabled || bool(s.sink) || !s.thread_sinks.isEmpty()); }

const QLoggingCategory* channel_category(const QString& channel) {
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    std::shared_ptr<Channel>& entry = s.channels[channel];
    if (!entry) entry = std::make_shared<Channel>(channel);
    return &entry->category;
}

// Each channel's default threshold as filter rules; the rules of QT_LOGGING_RULES come after
// these, so the user's own rules win.
QString threshold_rules(const QMap<QString, LogLevel>& thresholds) {
    const std::pair<LogLevel, const char*> switches[] = {
        {LogLevel::Debug, "debug"}, {LogLevel::Info, "info"}, {LogLevel::Warning, "warning"}};
    QStringList rules;
    for (auto it = thresholds.cbegin(); it != thresholds.cend(); ++it) {
        for (const auto& [level, name] : switches) {
            if (int(level) < int(it.value())) rules << it.key() + '.' + QLatin1String(name) + QStringLiteral("=false");
        }
    }
    return rules.join('\n');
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

Logger::Logger(const QString& channel) : _category(channel_category(channel)) {}

// Straight to write_record rather than through Qt's message handler: that handler may be another's
// (QtTest installs its own), and Qt has no level between ERROR and CRITICAL.
void Logger::log(LogLevel level, const QString& message) const {
    if (_category->isEnabled(qt_type(level))) write_record(level, _category->categoryName(), message);
}

void Logger::exception(const QString& message, const std::exception& e) const {
    log(LogLevel::Error, message + QStringLiteral("\nTraceback: ") + QString::fromUtf8(e.what()));
}

namespace logging {

void setup() {
    qInstallMessageHandler(message_handler);
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    s.enabled = true;
    update_active(s);
}

void set_channel_threshold(const QString& channel, LogLevel level) {
    LogState& s = state();
    QString rules;
    {
        QMutexLocker lock(&s.mutex);
        s.thresholds.insert(channel, level);
        rules = threshold_rules(s.thresholds);
    }
    QLoggingCategory::setFilterRules(rules);
}

void set_sink(Sink sink) {
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    s.sink = std::move(sink);
    update_active(s);
}

void set_thread_sink(const QThread* thread, Sink sink) {
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    if (sink) s.thread_sinks.insert(thread, std::move(sink));
    else s.thread_sinks.remove(thread);
    update_active(s);
}

void print_stdout(const QString& line) { write_line(stdout, line); }

QString repr(const QString& value) { return QLatin1Char('\'') + value + QLatin1Char('\''); }

QString repr_or_none(const std::optional<QString>& value) { return value ? repr(*value) : QStringLiteral("None"); }

}  // namespace logging
}  // namespace tw
