// UART selection: which microcontroller the tracker's one UART reaches. A switch resets the
// FT-X, so its serial port vanishes and comes back, maybe under another name: the connection
// is closed around it, the port found again by its USB serial number, and reopened there.

#include "device/workers/device_mgr_worker.h"

#include "device/serial_ports.h"
#include "support/logging.h"

namespace {
const tw::Logger logger("DeviceManagerWorker");

constexpr double PORT_RETURN_TIMEOUT_S = 8.0;

QString port_repr(const std::optional<QString>& port) {
    return port ? tw::logging::repr(*port) : QStringLiteral("None");
}
}  // namespace

bool DeviceManagerWorker::_ble_fw_handling() const { return !_hide_ble_fw_update; }

std::optional<QString> DeviceManagerWorker::_fallback_serial_number() {
    for (const SerialPortEntry& entry : list_serial_ports()) {
        if (entry.vid.value_or(0) != 0 && entry.pid.value_or(0) != 0 && !entry.serial_number.isEmpty()) {
            logger.debug(
                QStringLiteral("Fallback serial chosen: %1 for device %2").arg(entry.serial_number, entry.device));
            return entry.serial_number;
        }
    }
    return std::nullopt;
}

void DeviceManagerWorker::_select_uart(UartSelect uart_selection) {
    if (_hide_ble_fw_update) {
        logger.debug(QStringLiteral("HIDE_BLE_FW_UPDATE is True: skipping BLE UART toggle"));
        return;
    }
    logger.debug(QStringLiteral("Set active UART to %1 (%2)")
                     .arg(int(uart_selection))
                     .arg(uart_selection == UART_9151 ? QStringLiteral("9151") : QStringLiteral("BLE")));
    if (_current_uart_selection == uart_selection) {
        logger.debug(QStringLiteral("Already on requested UART"));
        return;
    }

    std::optional<QString> serial_number;
    if (!_pinned_serial_number.isEmpty()) serial_number = _pinned_serial_number;
    else if (_active_port) serial_number = ftdi_helper.get_serial_number_from_port(*_active_port);
    if (!serial_number || serial_number->isEmpty()) {
        logger.debug(QStringLiteral("Could not get serial from %1; falling back to first matching port")
                         .arg(port_repr(_active_port)));
        serial_number = _fallback_serial_number();
    }
    if (!serial_number) throw DeviceManagerError("Unable to determine FTDI serial number for toggling CBUS");

    // The switch takes the port away: close the connection first, reopen it afterwards.
    const bool was_connected = _orvinth_device != nullptr;
    _drop_connection();
    // From here on a failure leaves the pins in an unknown position: forget the last selection
    // so the next one switches for certain, instead of trusting a UART that may have moved
    // (and reading the BLE controller's images as the device firmware's).
    _current_uart_selection.reset();

    try {
        ftdi_helper.switch_uart(*serial_number, int(uart_selection));
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("Failed to toggle CBUS: %1").arg(QString::fromUtf8(e.what())));
        throw;
    }

    QString new_port;
    try {
        new_port = ftdi_helper.wait_for_port_with_serial(*serial_number, PORT_RETURN_TIMEOUT_S);
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("Timeout waiting for FTDI to re-enumerate: %1")
                         .arg(tw::logging::repr(QString::fromUtf8(e.what()))));
        throw;
    }
    logger.debug(QStringLiteral("UART switch complete, new serial port: %1").arg(new_port));
    _active_port = new_port;

    if (was_connected) {
        try {
            _orvinth_device = std::make_unique<OrvinthUpdateHelper>(new_port, ORVNITH_DEFAULT_BAUD);
            _orvinth_device->connect();
        } catch (const std::exception& e) {
            logger.error(QStringLiteral("Failed to reconnect after UART change: %1").arg(QString::fromUtf8(e.what())));
            _orvinth_device.reset();
            throw;
        }
    }

    _current_uart_selection = uart_selection;
    logger.debug(QStringLiteral("UART select complete"));
}

void DeviceManagerWorker::_close_uart_switch() { ftdi_helper.close(); }
