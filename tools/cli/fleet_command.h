#pragma once
// trailwren-cli update: the production-line command that updates many trackers in one run.

#include <QStringList>

namespace fleet {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_TRACKER = 3;

// `arguments`: the whole command line without the word "update" (the program first). Runs the Qt event loop of the
// QCoreApplication that must exist. Returns the exit status.
int run_update_command(const QStringList& arguments);

}  // namespace fleet
