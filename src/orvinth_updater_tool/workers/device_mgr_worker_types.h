#pragma once
// Small enumerations shared by the device manager and the window.

// The updatable images; USER_FW first wherever both are handled. The number travels in
// DeviceManagerWorker::current_fw_info and forms the panels' settings keys.
enum UpdateableFw : int { USER_FW = 0, BLE_FW = 1 };

// Which microcontroller the tracker's UART reaches.
enum UartSelect : int { UART_9151 = 0, UART_BLE = 1 };
