#pragma once
// A thin seam over the FTDI USB library (libftdi1) with just what the CBUS switch needs, so the
// switching logic can run against a fake in tests. Every failure is a std::runtime_error
// carrying the library's own error text.

#include <QString>
#include <QtGlobal>
#include <memory>

// One opened FTDI device.
class FtdiDevice {
public:
    virtual ~FtdiDevice() = default;
    // CBUS bit-bang exists only on some chip types (the FT-X among them).
    virtual bool has_cbus_gpio() const = 0;
    virtual void set_bitmode(quint8 mask, quint8 mode) = 0;
    // Releases the USB handle without resetting the bit mode, so the pins keep their levels.
    virtual void close() = 0;
};

class FtdiBackend {
public:
    virtual ~FtdiBackend() = default;
    // Forgets any cached view of the bus (a re-enumerated device must be found afresh), then opens
    // the device with this USB serial number (any vendor and product id) on `usb_interface` (1 = A).
    virtual std::unique_ptr<FtdiDevice> open(const QString& serial_number, int usb_interface) = 0;
};

// The real backend over libftdi1.
class LibFtdiBackend final : public FtdiBackend {
public:
    std::unique_ptr<FtdiDevice> open(const QString& serial_number, int usb_interface) override;
};

// Mode value of CBUS bit-bang: the mask's high nibble sets directions, the low nibble levels.
constexpr quint8 FTDI_BITMODE_CBUS = 0x20;
