#pragma once
// How the link and the shell poll the serial port between the bytes a tracker sends.

namespace serial_polling {

// How long one look at the port waits for a first byte: short, so that a deadline is kept.
constexpr int READ_WAIT_MS = 10;
// The pause between two looks that found nothing, through the clock seam.
constexpr double POLL_PAUSE_S = 0.010;

}  // namespace serial_polling
