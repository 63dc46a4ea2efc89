#pragma once
// What trailwren-cli sets up before any command runs: where the command stands among the
// global options, the --log-file sink, the version text.

#include <QString>
#include <QStringList>

namespace cli {

// Options that every command takes, before or after the command's name. Those with a value:
inline const QStringList GLOBAL_VALUE_OPTIONS{"--port",        "--baud",    "--timeout", "--log-file",
                                              "--history-url", "--station", "--operator"};

// The index of the command's name in `arguments` (the program first), skipping options and the
// values of the options that take one (`command_options_with_values` adds the commands' own);
// -1 when there is none.
int command_index(const QStringList& arguments, const QStringList& command_options_with_values = {});

// Whether `--json` is among the options (before a "--"), for errors raised before parsing.
bool wants_json(const QStringList& arguments);

// The text of the VERSION file shipped beside the program (as the window's title shows it);
// "" when it cannot be read.
QString version_text();

// Names the run in the header line of its log files: the program with its version, and the
// mode "cli COMMAND" ("cli" alone when no command was given).
void describe_run(const QString& command);

// --log-file: while it lives, every log line of the process is appended to the file.
class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // False with the reason in error() when the file cannot be written.
    bool open(const QString& path);
    QString error() const { return _error; }

private:
    bool _open = false;
    QString _error;
};

}  // namespace cli
