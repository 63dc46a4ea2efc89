/*
 * Holds the start-up helpers that work on the raw argument list or prepare logging before a
 * command does its work. The argument scans start at index 1, since index 0 is the program.
 */
#include "cli_setup.h"

#include "support/app_paths.h"
#include "support/logging.h"

#include <QFile>

namespace cli {

int command_index(const QStringList& arguments, const QStringList& command_options_with_values) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (arg == QLatin1String("--")) return i + 1 < arguments.size() ? int(i + 1) : -1;
        if (!arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) return int(i);
        if (arg.contains(QLatin1Char('='))) continue;  // --port=/dev/ttyUSB0
        // Skips the option's value too: in "trailwren-cli --port COM3 list", index 1 moves to 2,
        // the loop steps to 3, and 3 is returned. A value option at the very end runs past the
        // list and gives -1.
        if (GLOBAL_VALUE_OPTIONS.contains(arg) || command_options_with_values.contains(arg)) ++i;
    }
    return -1;
}

bool wants_json(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--")) return false;
        if (arguments[i] == QLatin1String("--json")) return true;
    }
    return false;
}

QString version_text() {
    QFile file(resource_path(QStringLiteral("VERSION")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    QString version = QString::fromUtf8(file.readAll());
    // Drops the file's closing newline and other trailing white space, which would otherwise end
    // up in the run's name.
    qsizetype end = version.size();
    while (end > 0 && version.at(end - 1).isSpace()) --end;
    version.truncate(end);
    return version;
}

void describe_run(const QString& command) {
    const QString version = version_text();
    tw::logging::describe_run(version.isEmpty() ? QStringLiteral("trailwren-cli") : "trailwren-cli " + version,
                              QStringLiteral("cli %1").arg(command).trimmed());
}

LogFile::~LogFile() {
    // Closes only a log that this object opened itself.
    if (_open) tw::logging::close_log_file();
}

bool LogFile::open(const QString& path) {
    // An empty reason means success.
    const QString reason = tw::logging::open_log_file(path);
    _open = reason.isEmpty();
    if (!_open) _error = QStringLiteral("cannot write the log file %1: %2").arg(path, reason);
    return _open;
}

}  // namespace cli
