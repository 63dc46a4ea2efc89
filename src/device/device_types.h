#pragma once
// Small types shared by the device manager and its callers.

#include <QString>

// Which microcontroller the tracker's UART reaches.
enum UartSelect : int { UART_9151 = 0, UART_BLE = 1 };

// The updatable images; USER_FW (the nRF9151's user firmware) always comes first. The number
// travels in the device manager's current_fw_info and forms the settings keys.
enum UpdateableFw : int { USER_FW = 0, BLE_FW = 1 };

struct FwInfo {
    QString ver = QStringLiteral("N/A");
    QString sha_hash = QStringLiteral("N/A");
    bool operator==(const FwInfo&) const = default;
};
