#pragma once
// Small enumerations of the device manager, shared with its callers.

// Which microcontroller the tracker's UART reaches.
enum UartSelect : int { UART_9151 = 0, UART_BLE = 1 };
