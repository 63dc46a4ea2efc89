#pragma once
// CBUS pin access through FTDI's D2XX driver library, loaded at run time (Windows). Only the
// five calls the UART switch needs are bound, with our own declarations of D2XX's published
// interface. Failures are std::runtime_error with the texts below.

#include <QLibrary>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <utility>

// D2XX's FT_STATUS values; only FT_OK is tested, the rest show up as numbers in error texts.
enum FtDeviceStatus : quint32 {
    FT_OK = 0,
    FT_INVALID_HANDLE,
    FT_DEVICE_NOT_FOUND,
    FT_DEVICE_NOT_OPENED,
    FT_IO_ERROR,
    FT_INSUFFICIENT_RESOURCES,
    FT_INVALID_PARAMETER,
    FT_INVALID_BAUD_RATE,
    FT_DEVICE_NOT_OPENED_FOR_ERASE,
    FT_DEVICE_NOT_OPENED_FOR_WRITE,
    FT_FAILED_TO_WRITE_DEVICE,
    FT_EEPROM_READ_FAILED,
    FT_EEPROM_WRITE_FAILED,
    FT_EEPROM_ERASE_FAILED,
    FT_EEPROM_NOT_PRESENT,
    FT_EEPROM_NOT_PROGRAMMED,
    FT_INVALID_ARGS,
    FT_NOT_SUPPORTED,
    FT_OTHER_ERROR,
    FT_DEVICE_LIST_NOT_READY,
};

// One record of D2XX's device list, laid out as FTDI publishes it.
struct FtDeviceListInfoNode {
    quint32 Flags;
    quint32 Type;
    quint32 ID;
    quint32 LocId;
    char SerialNumber[16];
    char Description[64];
    void* ftHandle;
};

constexpr quint8 FT_BITMODE_CBUS_BITBANG = 0x20;

// D2XX uses WINAPI, which is stdcall on 32-bit Windows and the default convention elsewhere.
#if defined(_WIN32) && !defined(_WIN64)
#define TW_D2XX_CALL __stdcall
#else
#define TW_D2XX_CALL
#endif

class FT_X_EEPROM {
public:
    // Loads "ftd2xx" from the system's library directories only (never the current folder).
    explicit FT_X_EEPROM(quint16 vid = 1027, quint16 pid = 24597);
    // Loads the D2XX library from this file instead (tests load a fake).
    FT_X_EEPROM(quint16 vid, quint16 pid, const QString& library_file);
    ~FT_X_EEPROM();
    FT_X_EEPROM(const FT_X_EEPROM&) = delete;
    FT_X_EEPROM& operator=(const FT_X_EEPROM&) = delete;

    std::pair<quint32, QList<FtDeviceListInfoNode>> list_devices();
    // Opens the first device of D2XX's list (index 0); returns FT_OK.
    quint32 open();
    // Drives the CBUS pins from `mask` (high nibble directions, low nibble levels), then lets them settle.
    void set_cbus_gpio(quint8 mask);
    void close();

    quint16 vendor_id;  // kept for reference; the device is chosen by index, not by id
    quint16 product_id;
    void* ft_handle = nullptr;

private:
    void _load(const QString& library_file);

    using CreateDeviceInfoListFn = quint32(TW_D2XX_CALL*)(quint32* count);
    using GetDeviceInfoListFn = quint32(TW_D2XX_CALL*)(FtDeviceListInfoNode* list, quint32* count);
    using OpenFn = quint32(TW_D2XX_CALL*)(int index, void** handle);
    using SetBitModeFn = quint32(TW_D2XX_CALL*)(void* handle, quint8 mask, quint8 mode);
    using CloseFn = quint32(TW_D2XX_CALL*)(void* handle);

    QLibrary _ftd2xx;
    CreateDeviceInfoListFn _create_device_info_list = nullptr;
    GetDeviceInfoListFn _get_device_info_list = nullptr;
    OpenFn _open = nullptr;
    SetBitModeFn _set_bit_mode = nullptr;
    CloseFn _close = nullptr;
};
