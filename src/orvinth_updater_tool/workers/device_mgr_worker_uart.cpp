// UART selection: which microcontroller the tracker's one UART reaches.
//
// Until the CBUS switch is wired in, the UART stays where the tracker powers up, on the
// nRF9151: selecting it is recorded, the BLE controller cannot be reached, and connect skips
// the BLE firmware read.

#include "device_mgr_worker.h"

#include "support/logging.h"

namespace {
const tw::Logger logger("DeviceManagerWorker");
}

bool DeviceManagerWorker::_ble_fw_handling() const { return false; }

void DeviceManagerWorker::_select_uart(UartSelect uart_selection) {
    logger.debug(QStringLiteral("Set active UART to %1 (%2)")
                     .arg(int(uart_selection))
                     .arg(uart_selection == UART_9151 ? QStringLiteral("9151") : QStringLiteral("BLE")));
    if (_current_uart_selection == uart_selection) {
        logger.debug(QStringLiteral("Already on requested UART"));
        return;
    }
    if (uart_selection != UART_9151) throw DeviceManagerError("UART switching is not available");
    _current_uart_selection = uart_selection;
    logger.debug(QStringLiteral("UART select complete"));
}

void DeviceManagerWorker::_close_uart_switch() {}
