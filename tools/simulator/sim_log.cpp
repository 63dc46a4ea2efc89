#include "sim_log.h"

namespace sim {
Q_LOGGING_CATEGORY(sim_log, "trailwren-sim")
}  // namespace sim
