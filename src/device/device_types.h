#pragma once
// Small types shared by the device manager and its callers; the value types travel in the
// device manager's signals between threads (registered with Qt's meta-type system).

#include <QMetaType>
#include <QString>

// Which microcontroller the tracker's UART reaches.
enum class UartSelect : int { Uart9151 = 0, UartBle = 1 };

// The updatable images; UserFw (the nRF9151's user firmware) always comes first. The number
// forms the settings keys and shows in log lines.
enum class UpdateableFw { UserFw = 0, BleFw = 1 };

// An image's name as a label or a sentence's start ("Device firmware"), and inside a sentence.
inline QString fw_label(UpdateableFw fw) {
    return fw == UpdateableFw::UserFw ? QStringLiteral("Device firmware") : QStringLiteral("BLE firmware");
}
inline QString fw_label_in_sentence(UpdateableFw fw) {
    return fw == UpdateableFw::UserFw ? QStringLiteral("device firmware") : QStringLiteral("BLE firmware");
}

// An image the device runs: its version and SHA-256 (hex), "N/A" until known.
struct FwInfo {
    QString ver = QStringLiteral("N/A");
    QString sha_hash = QStringLiteral("N/A");
    bool operator==(const FwInfo&) const = default;
};

// The network info blob on the device, as the device reports it.
struct NetworkInfoVersion {
    QString ver = QStringLiteral("N/A");
    QString sha_hash = QStringLiteral("N/A");
    bool operator==(const NetworkInfoVersion&) const = default;
};

// The modem firmware version the device reported.
struct ModemFwVersion {
    QString ver = QStringLiteral("N/A");
    bool operator==(const ModemFwVersion&) const = default;
};

Q_DECLARE_METATYPE(UpdateableFw)
Q_DECLARE_METATYPE(FwInfo)
Q_DECLARE_METATYPE(NetworkInfoVersion)
Q_DECLARE_METATYPE(ModemFwVersion)
