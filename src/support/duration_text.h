#pragma once
// Durations for the technician, in two forms:
//   words, for a time that is over ("42 s", "1 min 12 s", "1 h 02 min"): the completion box;
//   a clock, for times that move ("0:42", "12:05", "1:02:03"): every time of the progress
//   window, elapsed, left and bounds alike, and the transfer's time left.

#include "support/clock.h"

#include <QString>

namespace tw {

// Whole seconds, rounded down (a time that has passed); negative counts as 0.
QString duration_text(Seconds time);

enum class Rounding {
    Down,  // a time that has passed: "0:00" for the first second
    Up,    // a time still to come: "0:00" only when nothing is left
};

// "m:ss", or "h:mm:ss" from an hour on; negative counts as 0.
QString clock_text(Seconds time, Rounding rounding);

}  // namespace tw
