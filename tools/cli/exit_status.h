#pragma once
// The exit statuses of trailwren-cli and their meaning in words, as --help and the README give
// them: one table, so the help text cannot drift from the code.

#include <QString>
#include <array>

namespace cli {

namespace exit_status {
constexpr int OK = 0;
constexpr int FAILED = 1;        // any other failure
constexpr int USAGE = 2;         // bad arguments, an unreadable file
constexpr int PORT = 3;          // the port cannot be opened, or the device went away
constexpr int NO_ANSWER = 4;     // nothing came back in time
constexpr int DEVICE_ERROR = 5;  // an error response, a wrong answer, or an answer that cannot be read
constexpr int COMMAND = 6;       // a shell command returned non-zero
constexpr int SOME_FAILED = 7;   // update: a tracker failed or was stopped
}  // namespace exit_status

struct ExitStatusText {
    int status;
    const char* meaning;
};

inline constexpr std::array<ExitStatusText, 8> EXIT_STATUSES{{
    {exit_status::OK, "success"},
    {exit_status::FAILED, "other failure"},
    {exit_status::USAGE, "usage"},
    {exit_status::PORT, "port, or the device went away"},
    {exit_status::NO_ANSWER, "no answer"},
    {exit_status::DEVICE_ERROR, "an error response, a wrong answer, or an answer that cannot be read"},
    {exit_status::COMMAND, "the shell command failed"},
    {exit_status::SOME_FAILED, "update: a tracker failed or was stopped"},
}};

// "0 success, 1 other failure, ...", wrapped for --help.
inline QString exit_status_help() {
    QString text = QStringLiteral("Exit status:");
    for (const ExitStatusText& e : EXIT_STATUSES)
        text += QStringLiteral("\n  %1  %2").arg(e.status).arg(QLatin1String(e.meaning));
    return text;
}

}  // namespace cli
