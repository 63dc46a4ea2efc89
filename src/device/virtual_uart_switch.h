#pragma once
// The UART switch of a virtual tracker: the simulator listens on a local socket named in the
// virtual ports file ("control") and takes the CBUS mask byte a real switch would write to the
// chip, answering one line: "ok" or "error <text>".

#include <QString>
#include <QtGlobal>

// Sends `mask` to the simulator at `control_path` and waits for its answer. Blocking, for the
// device manager's thread. Throws std::runtime_error when the simulator cannot be reached, does
// not answer within `timeout_ms`, or refuses the switch.
void switch_virtual_uart(const QString& control_path, quint8 mask, int timeout_ms = 2000);
