#pragma once
// One process-wide log: "LEVEL:Channel:message" lines, debug threshold, standard error.
// Control characters in a message are escaped as the CLI escapes device text (tw::printable), so
// nothing a device sends acts on a terminal or a viewer. A log file's lines start with the time.
// Each class logs on a channel named after itself: `static const tw::Logger log("MainWindow");`
// A channel is a QLoggingCategory of that name, so QT_LOGGING_RULES turns channels up or down
// (e.g. QT_LOGGING_RULES="smp.transport.debug=true;DeviceManagerWorker.debug=false").

#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QDateTime;
class QThread;

namespace tw {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

QString log_level_name(LogLevel level);

class Logger {
public:
    explicit Logger(const QString& channel);

    void log(LogLevel level, const QString& message) const;
    void debug(const QString& message) const { log(LogLevel::Debug, message); }
    void info(const QString& message) const { log(LogLevel::Info, message); }
    void warning(const QString& message) const { log(LogLevel::Warning, message); }
    void error(const QString& message) const { log(LogLevel::Error, message); }
    void critical(const QString& message) const { log(LogLevel::Critical, message); }
    // A failure "logged with its trace": the message, then the failure's own text.
    void exception(const QString& message, const std::exception& e) const;

    QString channel() const { return QString::fromUtf8(_category->categoryName()); }
    // The channel's category, shared by every Logger of that channel.
    const QLoggingCategory& category() const { return *_category; }

private:
    const QLoggingCategory* _category;
};

namespace logging {

// Turns the standard error sink on at debug level and installs the message handler that brings
// Qt's own records into the same lines. Until it is called records are dropped, so library code
// stays quiet in processes that never set logging up (the internal-tool mode).
void setup();

// A channel's default lower bound (the SMP transport channels are limited to warnings);
// QT_LOGGING_RULES still overrides it. Qt has one level for both ERROR and CRITICAL.
void set_channel_threshold(const QString& channel, LogLevel level);

// Replaces the standard error sink (tests); pass nullptr to restore it.
using Sink = std::function<void(const QString& line)>;
void set_sink(Sink sink);

// Also hands every line logged on `thread` to `sink`, after the thresholds and whether or not
// the process-wide log is set up, so one thread's lines can be kept apart (one log file per
// tracker). Called under the log's lock: the sink must not log. A later call for the same
// thread replaces its sink; nullptr removes it. The caller removes it before the thread goes.
void set_thread_sink(const QThread* thread, Sink sink);

// ---- The log file ----

// A log file's line: the local time to the millisecond with its offset (ISO 8601,
// 2026-12-31T18:44:24.123+01:00), a space, then the log line with its control characters escaped.
// The further lines of a record (a failure's trace) are indented, so that only a record's first
// line starts with a time and no text in a message passes for a record of its own.
QString file_line(const QString& line);  // at the current time
QString file_line(const QString& line, const QDateTime& time);
QString time_stamp(const QDateTime& time);

// What the header line that starts each log file of a run says about the run: the program and
// its version ("TrailWren Desktop App 2.0.1"), and the command line's mode ("window",
// "cli echo", "cli update", "internal tool"). Set once at start, before a log file opens.
void describe_run(const QString& program, const QString& mode);
// "program: ...; Qt: ...; system: ...; mode: ..." (file_line() adds the time).
QString run_header();

// Also writes every line to the file at `path`, appended and flushed line by line, whatever
// standard error's sink is (the CLI's --log-file). Each file starts with the run's header line.
// Returns an empty text, or why the file cannot be opened (then no file is written). A later call
// replaces the file.
QString open_log_file(const QString& path);

struct LogRotation {
    qint64 max_bytes = 2 * 1024 * 1024;  // a run's file past this moves down like a finished run
    int kept_files = 4;                  // older files kept beside the current one
};
// The window's log: `folder`/trailwren-desktop.log for this run, the previous runs kept as
// trailwren-desktop.log.1 (the last) to .{kept_files}, so the folder stays within a few megabytes.
// Returns an empty text or why the file cannot be opened.
QString open_rotating_log(const QString& folder, LogRotation rotation = {});
// Stops writing the file (tests; the process's end closes it anyway).
void close_log_file();
// The file being written, empty when none.
QString log_file_path();

// The user's state folder for the window's log: $XDG_STATE_HOME/trailwren-desktop on Linux
// (~/.local/state/trailwren-desktop when unset), the platform's state or local data folder elsewhere.
QString default_log_folder();
inline const QString LOG_FILE_NAME = QStringLiteral("trailwren-desktop.log");

// The last lines logged (at most RECENT_LINES), oldest first, as the log file has them (with their
// times), for "Copy diagnostics".
constexpr int RECENT_LINES = 300;
QStringList recent_lines();

// One of the few diagnostic lines that go to standard output rather than to the log.
void print_stdout(const QString& line);

// "{x!r}" in a log format: the value between single quotes; an absent value is None.
QString repr(const QString& value);
QString repr_or_none(const std::optional<QString>& value);

}  // namespace logging
}  // namespace tw
