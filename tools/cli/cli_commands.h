#pragma once
// The sub-commands of trailwren-cli over one SMP client. Each writes its result to `out`
// (human-readable, or one JSON object with --json) and throws on failure; main() turns a
// failure into a one-line error and an exit status. Everything that came from the device is
// written through tw::printable() unless the user asked for the raw bytes (shell --raw).

#include "smp/client.h"
#include "smp/error_names.h"  // the error texts main() writes
#include "support/clock.h"
#include "support/json_text.h"

#include <QStringList>
#include <QTextStream>
#include <stdexcept>

namespace cli {

// A failure of a command, with its text kept whole (a std::exception's what() ends at a NUL)
// and, for --json, members that go into the error object beside `error` and `exit_status`
// (what the command got before it failed).
class CliError : public std::runtime_error {
public:
    explicit CliError(const QString& text, tw::json::TextMembers details = {})
        : std::runtime_error(text.toStdString()), _text(text), _details(std::move(details)) {}
    const QString& text() const { return _text; }
    const tw::json::TextMembers& details() const { return _details; }

private:
    QString _text;
    tw::json::TextMembers _details;
};

// A failure the user caused (bad arguments, unreadable file): exit status 2.
class UsageError : public CliError {
public:
    using CliError::CliError;
};

// The device ran the command but reported failure (a shell command's non-zero ret): status 6.
class DeviceCommandFailed : public CliError {
public:
    using CliError::CliError;
};

// The device answered, but not as it must (an echo of other text, a confirm that did not take,
// a statistics field that cannot be read): status 5, as an error response.
class WrongAnswer : public CliError {
public:
    using CliError::CliError;
};

struct Options {
    bool json = false;
    bool raw = false;  // shell: the device's output unchanged
    int image = 0;
    double chunk_timeout_s = 3.0;  // file upload: the wait for each chunk's answer (--timeout)
};

class Commands {
public:
    Commands(smp::SmpClient& client, QTextStream& out, QTextStream& progress, Options options);

    // Runs `command` with its arguments (after the sub-command's name).
    void run(const QString& command, const QStringList& args);

    // The commands for the messages that name them: these and list (which needs no device and
    // runs before any), not update.
    static QStringList names();

private:
    void _echo(const QStringList& args);
    void _params();
    void _images();
    void _upload(const QStringList& args);
    void _confirm(const QStringList& args);
    void _reset();
    void _stat(const QStringList& args);
    void _fs_upload(const QStringList& args);
    void _shell(const QStringList& args);

    // Writes text that may hold device text: control characters escaped.
    void _print(const QString& text);
    QString _images_json(const QList<smp::ImageSlotState>& images) const;
    void _print_images(const QList<smp::ImageSlotState>& images);
    // Upload progress on one line, overwritten in place: percentage, bytes, rate and time left.
    smp::SmpClient::OffsetCallback _progress_line(qint64 total);
    void _finish_transfer(qint64 total, const QString& what);

    smp::SmpClient& _client;
    QTextStream& _out;
    QTextStream& _progress;
    Options _options;
    tw::Seconds _started{};  // tw::clock().now() at the upload's start
};

}  // namespace cli
