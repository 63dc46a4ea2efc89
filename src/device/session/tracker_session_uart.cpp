// UART selection: which microcontroller the tracker's one UART reaches. A switch resets the
// FT-X, so its serial port vanishes and comes back, maybe under another name: the link is
// closed around it, the port found again by its USB serial number, and reopened there.

#include "device/session/tracker_session.h"

#include "support/logging.h"

namespace {
const tw::Logger logger("DeviceManagerWorker");

constexpr double PORT_RETURN_TIMEOUT_S = 8.0;

QString port_repr(const std::optional<QString>& port) {
    return port ? tw::logging::repr(*port) : QStringLiteral("None");
}
}  // namespace

std::optional<QString> TrackerSession::usb_serial_of(const QString& port) const {
    return _uart_switch.get_serial_number_from_port(port);
}

// Without a serial number of its own, the session takes the first USB serial port that has one.
std::optional<QString> TrackerSession::_fallback_serial_number() const {
    for (const SerialPortEntry& entry : _list_ports()) {
        if (entry.vid.value_or(0) != 0 && entry.pid.value_or(0) != 0 && !entry.serial_number.isEmpty()) {
            logger.debug(
                QStringLiteral("Fallback serial chosen: %1 for device %2").arg(entry.serial_number, entry.device));
            return entry.serial_number;
        }
    }
    return std::nullopt;
}

void TrackerSession::select_uart(UartSelect uart_selection) {
    if (_hide_ble_fw_update) {
        logger.debug(QStringLiteral("HIDE_BLE_FW_UPDATE is True: skipping BLE UART toggle"));
        return;
    }
    logger.debug(QStringLiteral("Set active UART to %1 (%2)")
                     .arg(int(uart_selection))
                     .arg(uart_selection == UartSelect::Uart9151 ? QStringLiteral("9151") : QStringLiteral("BLE")));
    if (_current_uart_selection == uart_selection) {
        logger.debug(QStringLiteral("Already on requested UART"));
        return;
    }

    std::optional<QString> serial_number;
    if (!_pinned_serial_number.isEmpty()) serial_number = _pinned_serial_number;
    else if (_active_port) serial_number = usb_serial_of(*_active_port);
    if (!serial_number || serial_number->isEmpty()) {
        logger.debug(QStringLiteral("Could not get serial from %1; falling back to first matching port")
                         .arg(port_repr(_active_port)));
        serial_number = _fallback_serial_number();
    }
    if (!serial_number) throw DeviceManagerError("Unable to determine FTDI serial number for toggling CBUS");

    // The switch takes the port away: close the link first, reopen it afterwards.
    const bool was_connected = has_link();
    drop_link();
    // From here on a failure leaves the pins in an unknown position: forget the last selection
    // so the next one switches for certain, instead of trusting a UART that may have moved
    // (and reading the BLE controller's images as the device firmware's).
    forget_uart_selection();

    try {
        _uart_switch.switch_uart(*serial_number, int(uart_selection));
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("Failed to toggle CBUS: %1").arg(QString::fromUtf8(e.what())));
        throw;
    }

    QString new_port;
    try {
        new_port = _uart_switch.wait_for_port_with_serial(*serial_number, PORT_RETURN_TIMEOUT_S);
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("Timeout waiting for FTDI to re-enumerate: %1")
                         .arg(tw::logging::repr(QString::fromUtf8(e.what()))));
        throw;
    }
    logger.debug(QStringLiteral("UART switch complete, new serial port: %1").arg(new_port));
    _active_port = new_port;

    if (was_connected) {
        try {
            open_link(new_port);
        } catch (const std::exception& e) {
            logger.error(QStringLiteral("Failed to reconnect after UART change: %1").arg(QString::fromUtf8(e.what())));
            _link.reset();
            throw;
        }
    }

    _current_uart_selection = uart_selection;
    logger.debug(QStringLiteral("UART select complete"));
}
