#pragma once
// The control socket of a virtual tracker: the simulator listens on a local socket named in the
// virtual ports file ("control") and takes one request byte, answering one line: "ok" or
// "error <text>". Requests: the CBUS mask byte a real UART switch would write to the chip, and
// the latency timer request a real port gets from its serial driver.

#include <QString>
#include <QtGlobal>

// Latency timer requests: the shortest timer (1 ms), and back to the tracker's own.
constexpr quint8 VIRTUAL_LOW_LATENCY_ON = 0x4C;   // 'L'
constexpr quint8 VIRTUAL_LOW_LATENCY_OFF = 0x6C;  // 'l'

// Sends `mask` to the simulator at `control_path` and waits for its answer. Blocking, for the
// device manager's thread. Throws std::runtime_error when the simulator cannot be reached, does
// not answer within `timeout_ms`, or refuses the switch.
void switch_virtual_uart(const QString& control_path, quint8 mask, int timeout_ms = 2000);

// Asks the simulator for the shortest latency timer (`low`) or for its own one. Blocking; throws
// like switch_virtual_uart.
void set_virtual_low_latency(const QString& control_path, bool low, int timeout_ms = 1000);
