#pragma once
// The simulator's one logging category. Qt's default message pattern prints a record as
// "trailwren-sim: message" on standard error, the form tests and users read.

#include <QLoggingCategory>

namespace sim {
Q_DECLARE_LOGGING_CATEGORY(sim_log)
}  // namespace sim
