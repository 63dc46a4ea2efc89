#pragma once
// Switches the tracker's UART multiplexer (CBUS1 and CBUS2 of its FT-X chip) between the nRF9151
// and the BLE controller, in the way each system allows, and finds the tracker's serial port by
// its USB serial number around a switch. Used only on the device manager's thread.
// Failures are std::runtime_error with fixed texts.

#include "device/defaults.h"
#include "device/ports/serial_ports.h"
#include "support/clock.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class FT_X_EEPROM;
class FtdiBackend;
class FtdiDevice;

class FTDIUartHelper {
public:
    enum class System { Windows, MacOS, Linux };

    // What the helper reaches the outside world through; tests replace each piece.
    struct Seams {
        System system = native_system();
        std::shared_ptr<FtdiBackend> ftdi;                   // Linux, macOS; default: libftdi1
        QString d2xx_library;                                // Windows; empty: the system's ftd2xx
        std::function<QList<SerialPortEntry>()> list_ports;  // default: list_serial_ports()
        // The virtual trackers' ports alone (cheap: no system enumeration). Default: those of
        // `list_ports` that have a switch endpoint when it is given, else list_virtual_serial_ports().
        std::function<QList<SerialPortEntry>()> list_virtual_ports;
    };

    // Between two searches for a returning port: the fixed pause, and the quicker one (a search
    // of the system's ports takes some milliseconds itself: no point in asking more often).
    static constexpr std::chrono::milliseconds PORT_POLL_PAUSE{80};
    static constexpr std::chrono::milliseconds QUICK_PORT_POLL_PAUSE{20};

    static constexpr System native_system() {
#if defined(Q_OS_WIN)
        return System::Windows;
#elif defined(Q_OS_MACOS)
        return System::MacOS;
#else
        return System::Linux;
#endif
    }

    // On Windows this loads D2XX; when it cannot, every switch fails with the loader's error.
    FTDIUartHelper();
    explicit FTDIUartHelper(Seams seams);
    ~FTDIUartHelper();
    FTDIUartHelper(const FTDIUartHelper&) = delete;
    FTDIUartHelper& operator=(const FTDIUartHelper&) = delete;

    // uart: 0 = nRF9151 (mask 0x60), 1 = BLE controller (mask 0x66).
    void switch_uart(const QString& serial_number, int uart);
    // Releases the handle kept between switches (macOS), leaving the pins on the nRF9151 first.
    void close();
    std::optional<QString> get_serial_number_from_port(const QString& port) const;
    QString wait_for_port_with_serial(const QString& serial_number,
                                      tw::Seconds timeout = std::chrono::seconds(6)) const;
    // Any thread, before the operation: search for a returning port every PORT_POLL_PAUSE (as
    // ever) instead of every QUICK_PORT_POLL_PAUSE.
    void set_fixed_waits(bool fixed) { _fixed_waits = fixed; }

    static quint8 cbus_mask(int uart) { return quint8(0x60 | (uart * 6)); }

    const bool is_windows;
    const bool is_macos;
    std::unique_ptr<FT_X_EEPROM> ft_x_eeprom;  // Windows only; absent when D2XX failed to load

private:
    void _switch_uart_windows(int option);
    void _switch_uart_linux(const QString& serial_number, int option, int usb_interface = 1);
    void _switch_uart_macos(const QString& serial_number, int option, int usb_interface = 1);
    FtdiDevice& _get_ftdi_handle(const QString& serial_number, int usb_interface);
    // The simulator's switch endpoint when `serial_number` belongs to a virtual tracker.
    QString _virtual_control_for(const QString& serial_number) const;

    std::shared_ptr<FtdiBackend> _ftdi;
    std::function<QList<SerialPortEntry>()> _list_ports;
    std::function<QList<SerialPortEntry>()> _list_virtual_ports;
    QSet<QString> _virtual_serials;  // switched through the simulator: their ports are virtual
    std::atomic_bool _fixed_waits{FIXED_RESET_WAITS};
    std::unique_ptr<FtdiDevice> _ftdi_handle;  // macOS only
    QString _d2xx_load_error;                  // Windows: why D2XX could not be loaded
};
