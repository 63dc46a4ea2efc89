#pragma once
// How the link and the shell poll the serial port between the bytes a tracker sends.

#include <chrono>

namespace serial_polling {

// How long one look at the port waits for a first byte: short, so that a deadline is kept.
constexpr int READ_WAIT_MS = 10;
// The pause between two looks that found nothing, through the clock seam.
constexpr std::chrono::milliseconds POLL_PAUSE{10};

}  // namespace serial_polling
