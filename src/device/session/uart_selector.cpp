#include "device/session/uart_selector.h"

#include "device/ports/serial_ports.h"
#include "device/session/session_errors.h"
#include "support/logging.h"

namespace {
const tw::Logger logger("DeviceManagerWorker");

constexpr std::chrono::seconds PORT_RETURN_TIMEOUT{8};

QString port_repr(const std::optional<QString>& port) {
    return port ? tw::logging::repr(*port) : QStringLiteral("None");
}
}  // namespace

UartSelector::UartSelector(FTDIUartHelper::Seams seams)
    : _list_ports(seams.list_ports ? seams.list_ports : list_serial_ports), _switch(std::move(seams)) {}

std::optional<QString> UartSelector::usb_serial_of(const QString& port) const {
    return _switch.get_serial_number_from_port(port);
}

// Without a serial number of its own, the session takes the first USB serial port that has one.
std::optional<QString> UartSelector::_fallback_serial_number() const {
    for (const SerialPortEntry& entry : _list_ports()) {
        if (entry.vid.value_or(0) != 0 && entry.pid.value_or(0) != 0 && !entry.serial_number.isEmpty()) {
            logger.debug(
                QStringLiteral("Fallback serial chosen: %1 for device %2").arg(entry.serial_number, entry.device));
            return entry.serial_number;
        }
    }
    return std::nullopt;
}

QString UartSelector::_serial_number(const std::optional<QString>& active_port) const {
    std::optional<QString> serial_number;
    if (!_pinned_serial_number.isEmpty()) serial_number = _pinned_serial_number;
    else if (active_port) serial_number = usb_serial_of(*active_port);
    if (!serial_number || serial_number->isEmpty()) {
        logger.debug(QStringLiteral("Could not get serial from %1; falling back to first matching port")
                         .arg(port_repr(active_port)));
        serial_number = _fallback_serial_number();
    }
    if (!serial_number) throw DeviceManagerError("Unable to determine FTDI serial number for toggling CBUS");
    return *serial_number;
}

void UartSelector::select(UartSelect uart_selection, std::optional<QString>& active_port, const Link& link) {
    if (_hide_ble_fw_update) {
        logger.debug(QStringLiteral("HIDE_BLE_FW_UPDATE is True: skipping BLE UART toggle"));
        return;
    }
    logger.debug(QStringLiteral("Set active UART to %1 (%2)")
                     .arg(int(uart_selection))
                     .arg(uart_selection == UartSelect::Uart9151 ? QStringLiteral("9151") : QStringLiteral("BLE")));
    if (_current == uart_selection) {
        logger.debug(QStringLiteral("Already on requested UART"));
        return;
    }
    const QString serial_number = _serial_number(active_port);

    // The switch takes the port away: close the link first, reopen it afterwards.
    const bool was_connected = link.is_open();
    link.close();
    // From here on a failure leaves the pins in an unknown position: forget the last selection
    // so the next one switches for certain, instead of trusting a UART that may have moved
    // (and reading the BLE controller's images as the device firmware's).
    forget_selection();

    try {
        _switch.switch_uart(serial_number, int(uart_selection));
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("Failed to toggle CBUS: %1").arg(QString::fromUtf8(e.what())));
        throw;
    }

    QString new_port;
    try {
        new_port = _switch.wait_for_port_with_serial(serial_number, PORT_RETURN_TIMEOUT);
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("Timeout waiting for FTDI to re-enumerate: %1")
                         .arg(tw::logging::repr(QString::fromUtf8(e.what()))));
        throw;
    }
    logger.debug(QStringLiteral("UART switch complete, new serial port: %1").arg(new_port));
    active_port = new_port;

    if (was_connected) {
        try {
            link.reopen(new_port);
        } catch (const std::exception& e) {
            logger.error(QStringLiteral("Failed to reconnect after UART change: %1").arg(QString::fromUtf8(e.what())));
            throw;
        }
    }

    _current = uart_selection;
    logger.debug(QStringLiteral("UART select complete"));
}
