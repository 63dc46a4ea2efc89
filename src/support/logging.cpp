#include "support/logging.h"

#include "support/terminal_text.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QtGlobal>
#include <atomic>
#include <cstdio>
#include <deque>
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
    std::deque<QString> recent;
    std::unique_ptr<QFile> file;
    qint64 header_end = 0;                         // the file's size after its header line
    std::optional<logging::LogRotation> rotation;  // set for the window's rotating log
    QString program;                               // describe_run()
    QString mode;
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

void update_active(const LogState& s) {
    g_active.store(s.enabled || bool(s.sink) || !s.thread_sinks.isEmpty() || s.file != nullptr);
}

QString rotated_name(const QString& path, int index) { return path + QLatin1Char('.') + QString::number(index); }

// path.{kept} goes, path.{n} becomes path.{n+1}, path becomes path.1.
void shift_files(const QString& path, int kept_files) {
    QFile::remove(rotated_name(path, kept_files));
    for (int n = kept_files - 1; n >= 1; --n) QFile::rename(rotated_name(path, n), rotated_name(path, n + 1));
    if (kept_files >= 1) QFile::rename(path, rotated_name(path, 1));
    else QFile::remove(path);
}

QString or_unknown(const QString& text) { return text.isEmpty() ? QStringLiteral("unknown") : text; }

QString header_locked(const LogState& s) {
    QString program = s.program;
    if (program.isEmpty())
        program = (QCoreApplication::applicationName() + ' ' + QCoreApplication::applicationVersion()).trimmed();
    QString qt = QString::fromLatin1(qVersion());
    if (qt != QLatin1String(QT_VERSION_STR)) qt += QStringLiteral(" (built with %1)").arg(QT_VERSION_STR);
    const QString system = QStringLiteral("%1 (%2 %3, %4)")
                               .arg(QSysInfo::prettyProductName(), QSysInfo::kernelType(), QSysInfo::kernelVersion(),
                                    QSysInfo::currentCpuArchitecture());
    return QStringLiteral("program: %1; Qt: %2; system: %3; mode: %4")
        .arg(or_unknown(program), qt, system, or_unknown(s.mode));
}

// Opens `path` for appending into the state and starts it with the run's header. Called under the lock.
QString open_file_locked(LogState& s, const QString& path) {
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        const QString reason = file->errorString();
        s.file.reset();
        update_active(s);
        return reason;
    }
    file->write(logging::file_line(header_locked(s)).toUtf8() + '\n');
    file->flush();
    s.header_end = file->size();
    s.file = std::move(file);
    update_active(s);
    return {};
}

// `line` as file_line() makes it.
void write_file_line(LogState& s, const QString& line) {
    if (!s.file) return;
    const qint64 size = s.file->size();
    if (s.rotation && size >= s.rotation->max_bytes && size > s.header_end) {
        // A long run: its file moves down with the others and a fresh one goes on (never one
        // that holds its header only).
        const QString path = s.file->fileName();
        s.file->close();
        shift_files(path, s.rotation->kept_files);
        if (!open_file_locked(s, path).isEmpty()) return;
    }
    s.file->write(line.toUtf8() + '\n');
    s.file->flush();
}

// One whole line, flushed at once, so lines of several threads never interleave mid-line.
void write_line(std::FILE* stream, const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// A file line of a line already escaped.
QString stamped(const QString& line, const QDateTime& time) {
    QString out = logging::time_stamp(time) + QLatin1Char(' ') + line;
    out.replace(QLatin1Char('\n'), QLatin1String("\n  "));
    return out;
}

// Every record of the process ends here: formatted as "LEVEL:Channel:message", the message's
// control characters escaped, and handed to the sinks (standard error, or the tests'
// replacement); the file and the recent lines get it with its time.
void write_record(LogLevel level, const char* channel, const QString& message) {
    if (!g_active.load()) return;
    const QString line = log_level_name(level) + ':' + QString::fromUtf8(channel) + ':' + printable(message);
    const QDateTime now = QDateTime::currentDateTime();
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    const auto thread_sink = s.thread_sinks.constFind(QThread::currentThread());
    if (thread_sink != s.thread_sinks.constEnd()) (*thread_sink)(line);
    if (s.sink) s.sink(line);
    else if (s.enabled) write_line(stderr, line);
    const QString with_time = stamped(line, now);
    write_file_line(s, with_time);
    s.recent.push_back(with_time);
    if (s.recent.size() > size_t(logging::RECENT_LINES)) s.recent.pop_front();
}

// Once logging is set up, Qt's own records (and any qCDebug() on a channel) join the same log.
void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    write_record(level_of(type), context.category ? context.category : "default", message);
}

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

QString time_stamp(const QDateTime& time) {
    const int offset_minutes = time.offsetFromUtc() / 60;
    const int magnitude = qAbs(offset_minutes);
    return time.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")) + QLatin1Char(offset_minutes < 0 ? '-' : '+') +
           QStringLiteral("%1:%2")
               .arg(magnitude / 60, 2, 10, QLatin1Char('0'))
               .arg(magnitude % 60, 2, 10, QLatin1Char('0'));
}

QString file_line(const QString& line, const QDateTime& time) { return stamped(printable(line), time); }

QString file_line(const QString& line) { return file_line(line, QDateTime::currentDateTime()); }

void describe_run(const QString& program, const QString& mode) {
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    s.program = printable(program);
    s.mode = printable(mode);
}

QString run_header() {
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    return header_locked(s);
}

QString open_log_file(const QString& path) {
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    s.rotation.reset();
    return open_file_locked(s, path);
}

QString open_rotating_log(const QString& folder, LogRotation rotation) {
    if (!QDir().mkpath(folder)) return QStringLiteral("cannot create the folder %1").arg(folder);
    const QString path = QDir(folder).filePath(LOG_FILE_NAME);
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    if (s.file) s.file->close();
    s.file.reset();
    shift_files(path, rotation.kept_files);
    s.rotation = rotation;
    return open_file_locked(s, path);
}

void close_log_file() {
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    s.file.reset();
    s.rotation.reset();
    update_active(s);
}

QString log_file_path() {
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    return s.file ? s.file->fileName() : QString();
}

QString default_log_folder() {
    const QString app_folder = QStringLiteral("trailwren-desktop");
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
    const QString state_folder = QStandardPaths::writableLocation(QStandardPaths::GenericStateLocation);
    if (!state_folder.isEmpty()) return QDir(state_folder).filePath(app_folder);
#endif
#if defined(Q_OS_LINUX)
    QString state_home = qEnvironmentVariable("XDG_STATE_HOME");
    if (state_home.isEmpty() || QDir::isRelativePath(state_home))  // relative values are to be ignored
        state_home = QDir::home().filePath(QStringLiteral(".local/state"));
    return QDir(state_home).filePath(app_folder);
#else
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
        .filePath(QStringLiteral("logs"));
#endif
}

QStringList recent_lines() {
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    return QStringList(s.recent.begin(), s.recent.end());
}

void print_stdout(const QString& line) { write_line(stdout, line); }

QString repr(const QString& value) { return QLatin1Char('\'') + value + QLatin1Char('\''); }

QString repr_or_none(const std::optional<QString>& value) { return value ? repr(*value) : QStringLiteral("None"); }

}  // namespace logging
}  // namespace tw
