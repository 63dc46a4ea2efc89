#include "device/uart_switch/ftdi_uart_helper.h"

#include "device/defaults.h"
#include "device/uart_switch/ft_x_eeprom.h"
#include "device/uart_switch/ftdi_backend.h"
#include "device/uart_switch/virtual_uart_switch.h"
#include "support/clock.h"
#include "support/logging.h"

#include <stdexcept>

namespace {

const tw::Logger logger("FTDIUartHelper");

// The pins of a real FT-X settling: no host can see that happen, so the wait stays whole.
constexpr std::chrono::milliseconds SETTLE_AFTER_SWITCH{120};
constexpr std::chrono::milliseconds SETTLE_AFTER_RESET{50};

[[noreturn]] void fail(const QString& text) { throw std::runtime_error(text.toStdString()); }

// How the device is named in the logs: USB serial number (any vendor and product) and interface.
QString locator(const QString& serial_number, int usb_interface) {
    return QStringLiteral("ftdi://::%1/%2").arg(serial_number).arg(usb_interface);
}

QString hex_mask(quint8 mask) {
    return QStringLiteral("0x") + QString::number(mask, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

void log_set_mask(quint8 mask, int option) {
    logger.debug(QStringLiteral("Setting CBUS bitmode: %1 (option=%2)").arg(hex_mask(mask)).arg(option));
}

FTDIUartHelper::Seams with_defaults(FTDIUartHelper::Seams seams) {
    if (!seams.ftdi) seams.ftdi = std::make_shared<LibFtdiBackend>();
    if (!seams.list_virtual_ports) {
        if (seams.list_ports) {
            seams.list_virtual_ports = [list_ports = seams.list_ports] {
                QList<SerialPortEntry> ports = list_ports();
                ports.removeIf([](const SerialPortEntry& entry) { return entry.virtual_control.isEmpty(); });
                return ports;
            };
        } else {
            seams.list_virtual_ports = list_virtual_serial_ports;
        }
    }
    if (!seams.list_ports) seams.list_ports = [] { return list_serial_ports(); };
    return seams;
}

}  // namespace

FTDIUartHelper::FTDIUartHelper() : FTDIUartHelper(Seams{}) {}

FTDIUartHelper::FTDIUartHelper(Seams seams)
    : is_windows(seams.system == System::Windows), is_macos(seams.system == System::MacOS) {
    seams = with_defaults(std::move(seams));
    _ftdi = seams.ftdi;
    _list_ports = seams.list_ports;
    _list_virtual_ports = seams.list_virtual_ports;
    if (is_windows) {
        // Without the D2XX driver the pins cannot be set, but that must not take the whole
        // application down at start-up: every switch fails with the loader's error instead.
        try {
            ft_x_eeprom = seams.d2xx_library.isEmpty()
                              ? std::make_unique<FT_X_EEPROM>(TRAILWREN_VID, TRAILWREN_PID)
                              : std::make_unique<FT_X_EEPROM>(TRAILWREN_VID, TRAILWREN_PID, seams.d2xx_library);
        } catch (const std::exception& e) {
            _d2xx_load_error = QString::fromUtf8(e.what());
        }
    }
}

FTDIUartHelper::~FTDIUartHelper() = default;

void FTDIUartHelper::switch_uart(const QString& serial_number, int uart) {
    const QString control = _virtual_control_for(serial_number);
    if (!control.isEmpty()) {
        const quint8 mask = cbus_mask(uart);
        logger.debug(QStringLiteral("Switching virtual tracker %1 through %2").arg(serial_number, control));
        log_set_mask(mask, uart);
        switch_virtual_uart(control, mask);
        _virtual_serials.insert(serial_number);
        return;
    }
    if (is_windows) _switch_uart_windows(uart);
    else if (is_macos) _switch_uart_macos(serial_number, uart);
    else _switch_uart_linux(serial_number, uart);
}

QString FTDIUartHelper::_virtual_control_for(const QString& serial_number) const {
    if (serial_number.isEmpty()) return {};
    for (const SerialPortEntry& entry : _list_virtual_ports()) {
        if (entry.serial_number == serial_number && !entry.virtual_control.isEmpty()) return entry.virtual_control;
    }
    return {};
}

void FTDIUartHelper::_switch_uart_windows(int option) {
    if (!ft_x_eeprom) fail(QStringLiteral("Failed to load ftd2xx library: %1").arg(_d2xx_load_error));
    ft_x_eeprom->open();
    try {
        ft_x_eeprom->set_cbus_gpio(cbus_mask(option));
    } catch (...) {
        // A handle left open would make every later FT_Open of the device fail.
        ft_x_eeprom->close();
        throw;
    }
    ft_x_eeprom->close();
}

void FTDIUartHelper::_switch_uart_linux(const QString& serial_number, int option, int usb_interface) {
    if (serial_number.isEmpty()) fail(QStringLiteral("FTDI serial number required to toggle CBUS"));
    logger.debug(QStringLiteral("Opening FTDI to toggle CBUS: %1").arg(locator(serial_number, usb_interface)));

    // The chip keeps the pin levels after its handle is closed, so each switch opens, sets and closes.
    std::unique_ptr<FtdiDevice> device = _ftdi->open(serial_number, usb_interface);
    const auto close_quietly = [&device] {
        try {
            device->close();
        } catch (const std::exception& e) {
            logger.debug(
                QStringLiteral("ftdi.close() during toggle: %1").arg(tw::logging::repr(QString::fromUtf8(e.what()))));
        }
    };
    try {
        if (!device->has_cbus_gpio()) fail(QStringLiteral("FTDI device does not expose CBUS lines"));
        const quint8 mask = cbus_mask(option);
        log_set_mask(mask, option);
        device->set_bitmode(mask, FTDI_BITMODE_CBUS);
        tw::clock().sleep(SETTLE_AFTER_SWITCH);
    } catch (...) {
        close_quietly();
        throw;
    }
    close_quietly();
}

FtdiDevice& FTDIUartHelper::_get_ftdi_handle(const QString& serial_number, int usb_interface) {
    if (_ftdi_handle) return *_ftdi_handle;
    logger.debug(QStringLiteral("Opening persistent FTDI handle: %1").arg(locator(serial_number, usb_interface)));
    std::unique_ptr<FtdiDevice> device = _ftdi->open(serial_number, usb_interface);
    if (!device->has_cbus_gpio()) {
        try {
            device->close();
        } catch (const std::exception&) {
            // the refusal below is what the caller needs to hear
        }
        fail(QStringLiteral("FTDI device does not expose CBUS lines"));
    }
    _ftdi_handle = std::move(device);
    return *_ftdi_handle;
}

void FTDIUartHelper::_switch_uart_macos(const QString& serial_number, int option, int usb_interface) {
    if (serial_number.isEmpty()) fail(QStringLiteral("FTDI serial number required to toggle CBUS"));
    // Here the pins hold their levels only while the handle stays open, so it is kept.
    FtdiDevice& device = _get_ftdi_handle(serial_number, usb_interface);
    const quint8 mask = cbus_mask(option);
    log_set_mask(mask, option);
    device.set_bitmode(mask, FTDI_BITMODE_CBUS);
    tw::clock().sleep(SETTLE_AFTER_SWITCH);
}

void FTDIUartHelper::close() {
    if (!_ftdi_handle) return;
    std::unique_ptr<FtdiDevice> device = std::move(_ftdi_handle);  // forgotten whatever happens next
    try {
        device->set_bitmode(cbus_mask(0), FTDI_BITMODE_CBUS);
        tw::clock().sleep(SETTLE_AFTER_RESET);
        device->close();
    } catch (const std::exception& e) {
        logger.debug(
            QStringLiteral("Error closing FTDI handle: %1").arg(tw::logging::repr(QString::fromUtf8(e.what()))));
    }
}

std::optional<QString> FTDIUartHelper::get_serial_number_from_port(const QString& port) const {
    if (port.isEmpty()) return std::nullopt;
    for (const SerialPortEntry& entry : _list_ports()) {
        if (entry.device != port) continue;
        if (entry.serial_number.isEmpty()) return std::nullopt;
        return entry.serial_number;
    }
    return std::nullopt;
}

QString FTDIUartHelper::wait_for_port_with_serial(const QString& serial_number, tw::Seconds timeout) const {
    // A tracker switched through the simulator comes back in the virtual ports file only: reading
    // that alone spares each search a system enumeration, which takes tens of milliseconds.
    const auto& list_ports = _virtual_serials.contains(serial_number) ? _list_virtual_ports : _list_ports;
    // The port comes back when the device is ready; the fixed pause only made us late for it.
    const std::chrono::milliseconds pause = _fixed_waits ? PORT_POLL_PAUSE : QUICK_PORT_POLL_PAUSE;
    tw::Clock& clock = tw::clock();
    const tw::Seconds start = clock.now();
    while (clock.now() - start < timeout) {
        for (const SerialPortEntry& entry : list_ports()) {
            if (entry.serial_number == serial_number) return entry.device;
        }
        clock.sleep(pause);
    }
    fail(QStringLiteral("Timed out waiting for device with serial %1").arg(serial_number));
}
