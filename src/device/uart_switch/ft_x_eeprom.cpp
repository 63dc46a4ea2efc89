#include "device/uart_switch/ft_x_eeprom.h"

#include "support/clock.h"
#include "support/logging.h"

#include <stdexcept>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

const tw::Logger logger("FT_X_EEPROM");

[[noreturn]] void fail(const QString& text) { throw std::runtime_error(text.toStdString()); }

// The library file to load by default: on Windows the full path in the system directory, so the
// loader never picks up an ftd2xx.dll planted in the current or the application's folder.
QString system_d2xx_file() {
#ifdef Q_OS_WIN
    wchar_t dir[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(dir, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return QStringLiteral("ftd2xx");
    return QString::fromWCharArray(dir, int(length)) + QStringLiteral("\\ftd2xx.dll");
#else
    // A bare name: the dynamic loader searches only its configured system paths.
    return QStringLiteral("ftd2xx");
#endif
}

}  // namespace

FT_X_EEPROM::FT_X_EEPROM(quint16 vid, quint16 pid) : FT_X_EEPROM(vid, pid, system_d2xx_file()) {}

FT_X_EEPROM::FT_X_EEPROM(quint16 vid, quint16 pid, const QString& library_file) : vendor_id(vid), product_id(pid) {
    _load(library_file);
}

FT_X_EEPROM::~FT_X_EEPROM() {
    close();
    // The library stays mapped: unloading a driver library at exit buys nothing and risks a
    // callback into unmapped code.
}

void FT_X_EEPROM::_load(const QString& library_file) {
    _ftd2xx.setFileName(library_file);
    const auto report = [this]() -> void {
        const QString exc = _ftd2xx.errorString();
        logger.error(QStringLiteral("Failed to load ftd2xx library: %1").arg(exc));
        fail(exc);
    };
    if (!_ftd2xx.load()) report();

    _create_device_info_list = reinterpret_cast<CreateDeviceInfoListFn>(_ftd2xx.resolve("FT_CreateDeviceInfoList"));
    _get_device_info_list = reinterpret_cast<GetDeviceInfoListFn>(_ftd2xx.resolve("FT_GetDeviceInfoList"));
    _open = reinterpret_cast<OpenFn>(_ftd2xx.resolve("FT_Open"));
    _set_bit_mode = reinterpret_cast<SetBitModeFn>(_ftd2xx.resolve("FT_SetBitMode"));
    _close = reinterpret_cast<CloseFn>(_ftd2xx.resolve("FT_Close"));
    if (!_create_device_info_list || !_get_device_info_list || !_open || !_set_bit_mode || !_close) report();
}

std::pair<quint32, QList<FtDeviceListInfoNode>> FT_X_EEPROM::list_devices() {
    quint32 count = 0;
    quint32 status = _create_device_info_list(&count);
    if (status != FT_OK || count == 0) return {status, {}};

    std::vector<FtDeviceListInfoNode> nodes(count, FtDeviceListInfoNode{});
    quint32 filled = count;
    status = _get_device_info_list(nodes.data(), &filled);
    if (status != FT_OK) return {status, {}};

    QList<FtDeviceListInfoNode> devices;
    for (quint32 i = 0; i < qMin(filled, count); ++i) devices.append(nodes[i]);
    return {status, devices};
}

quint32 FT_X_EEPROM::open() {
    const auto [list_status, devices] = list_devices();
    if (list_status != FT_OK) fail(QStringLiteral("FT_CreateDeviceInfoList failed: %1").arg(list_status));
    if (devices.isEmpty()) fail(QStringLiteral("No FTDI devices found"));

    // Index 0, whatever its ids or serial number: the list only proves that a device exists.
    const quint32 status = _open(0, &ft_handle);
    if (status != FT_OK) {
        ft_handle = nullptr;
        fail(QStringLiteral("Failed to open FTDI device: status %1").arg(status));
    }
    return status;
}

void FT_X_EEPROM::set_cbus_gpio(quint8 mask) {
    const quint32 status = _set_bit_mode(ft_handle, mask, FT_BITMODE_CBUS_BITBANG);
    if (status != FT_OK) fail(QStringLiteral("Failed to set CBUS Bitbang mode, status %1").arg(status));
    tw::clock().sleep(std::chrono::milliseconds(100));
}

void FT_X_EEPROM::close() {
    if (!ft_handle) return;
    _close(ft_handle);  // nothing useful to do about a failed close
    ft_handle = nullptr;
}
