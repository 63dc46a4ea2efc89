#pragma once
// trailwren-cli history: the update history, newest first, as a table, CSV or JSON.

#include <QDateTime>
#include <QStringList>
#include <optional>

namespace cli {

// `arguments`: the whole command line without the word "history" (the program first).
int run_history_command(const QStringList& arguments);

// --since: a date (its start, UTC) or a date and time (UTC unless it names its offset).
std::optional<QDateTime> parse_since(const QString& text);

}  // namespace cli
