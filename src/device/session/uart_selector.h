#pragma once
// UART selection: which microcontroller the tracker's one UART reaches. A switch resets the
// FT-X, so its serial port vanishes and comes back, maybe under another name: the link is
// closed around it, the port found again by its USB serial number, and reopened there.

#include "device/defaults.h"
#include "device/device_types.h"
#include "device/uart_switch/ftdi_uart_helper.h"

#include <QString>
#include <atomic>
#include <functional>
#include <optional>

class UartSelector {
public:
    // What a switch does with the session's link around it.
    struct Link {
        std::function<bool()> is_open;
        std::function<void()> close;
        std::function<void(const QString& port)> reopen;  // on failure leaves no link behind
    };

    explicit UartSelector(FTDIUartHelper::Seams seams);

    // Points the tracker's UART at `uart`. `active_port` moves to the port's new name; the link,
    // if open, is closed before the switch and reopened there.
    void select(UartSelect uart, std::optional<QString>& active_port, const Link& link);
    // The pins may stand anywhere: the next selection switches for certain.
    void forget_selection() { _current.reset(); }

    // Before any operation: the USB serial number of the one tracker this session serves.
    void pin_serial_number(const QString& serial) { _pinned_serial_number = serial; }
    void set_hide_ble_fw_update(bool hide) { _hide_ble_fw_update = hide; }
    void set_fixed_waits(bool fixed) { _switch.set_fixed_waits(fixed); }
    bool ble_fw_handling() const { return !_hide_ble_fw_update; }
    std::optional<QString> usb_serial_of(const QString& port) const;
    void close() { _switch.close(); }

private:
    // The tracker's USB serial number: the pinned one, the active port's, else a fallback.
    QString _serial_number(const std::optional<QString>& active_port) const;
    std::optional<QString> _fallback_serial_number() const;

    std::function<QList<SerialPortEntry>()> _list_ports;
    FTDIUartHelper _switch;
    std::optional<UartSelect> _current;
    QString _pinned_serial_number;
    std::atomic_bool _hide_ble_fw_update{HIDE_BLE_FW_UPDATE};
};
