#pragma once
// Durations in words for the technician: "42 s", "1 min 12 s", "1 h 02 min".

#include <QString>

namespace tw {

// Whole seconds, rounded down (a time that has passed); negative counts as 0.
QString duration_text(double seconds);

}  // namespace tw
