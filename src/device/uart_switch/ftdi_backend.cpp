#include "device/uart_switch/ftdi_backend.h"

#include <ftdi.h>

#include <stdexcept>

namespace {

QString error_text(ftdi_context* ctx) { return QString::fromUtf8(ftdi_get_error_string(ctx)); }

[[noreturn]] void fail(const QString& text) { throw std::runtime_error(text.toStdString()); }

struct ContextDeleter {
    void operator()(ftdi_context* ctx) const { ftdi_free(ctx); }
};
using ContextPtr = std::unique_ptr<ftdi_context, ContextDeleter>;

struct DeviceListDeleter {
    void operator()(ftdi_device_list* list) const { ftdi_list_free(&list); }
};

class LibFtdiDevice final : public FtdiDevice {
public:
    explicit LibFtdiDevice(ContextPtr ctx) : _ctx(std::move(ctx)) {}
    ~LibFtdiDevice() override {
        if (_open) ftdi_usb_close(_ctx.get());
    }

    bool has_cbus_gpio() const override {
        const auto type = _ctx->type;
        return type == TYPE_R || type == TYPE_230X || type == TYPE_232H;
    }

    void set_bitmode(quint8 mask, quint8 mode) override {
        if (ftdi_set_bitmode(_ctx.get(), mask, mode) < 0) fail(error_text(_ctx.get()));
    }

    void close() override {
        if (!_open) return;
        _open = false;
        // ftdi_usb_close leaves the bit mode as it is (ftdi_disable_bitbang would reset it).
        if (ftdi_usb_close(_ctx.get()) < 0) fail(error_text(_ctx.get()));
    }

private:
    ContextPtr _ctx;
    bool _open = true;
};

}  // namespace

std::unique_ptr<FtdiDevice> LibFtdiBackend::open(const QString& serial_number, int usb_interface) {
    ContextPtr ctx(ftdi_new());
    if (!ctx) fail(QStringLiteral("ftdi_new failed"));
    if (ftdi_set_interface(ctx.get(), static_cast<ftdi_interface>(usb_interface)) < 0) fail(error_text(ctx.get()));
    // Give the tty back to the kernel's serial driver on close, so the port comes back after a switch.
    ctx->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;

    // libftdi keeps no device cache: each search asks libusb for the bus afresh, which is what
    // finding a re-enumerated device needs. Vendor and product 0 search FTDI's default ids.
    ftdi_device_list* raw_list = nullptr;
    const int found = ftdi_usb_find_all(ctx.get(), &raw_list, 0, 0);
    std::unique_ptr<ftdi_device_list, DeviceListDeleter> list(raw_list);
    if (found < 0) fail(error_text(ctx.get()));

    const QByteArray wanted = serial_number.toUtf8();
    QString unreadable;  // why a device's serial number could not be read (often: no access)
    for (ftdi_device_list* node = list.get(); node; node = node->next) {
        char serial[128] = {};
        if (ftdi_usb_get_strings2(ctx.get(), node->dev, nullptr, 0, nullptr, 0, serial, sizeof serial) < 0) {
            unreadable = error_text(ctx.get());
            continue;
        }
        if (wanted != QByteArray(serial)) continue;
        if (ftdi_usb_open_dev(ctx.get(), node->dev) < 0) fail(error_text(ctx.get()));
        return std::make_unique<LibFtdiDevice>(std::move(ctx));
    }
    QString text = QStringLiteral("FTDI device with serial %1 not found").arg(serial_number);
    if (!unreadable.isEmpty()) text += QStringLiteral(" (an FTDI device could not be read: %1)").arg(unreadable);
    fail(text);
}
