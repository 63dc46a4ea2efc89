#pragma once
// The operations a device manager queues, as records, and the texts their ends report.

#include "device/files/modem_fw_package.h"

#include <QString>
#include <optional>
#include <variant>

struct ConnectOp {
    QString port;
};
struct DisconnectOp {};
struct FwUpdateOp {
    std::optional<QString> fw_path_user_app;
    std::optional<QString> fw_path_ble;
};
struct ModemFwUpdateOp {
    QString path;
    ModemFwKind kind = ModemFwKind::Full;
    std::optional<QString> expected_version;
};
struct NetworkInfoUpdateOp {
    QString path;
};

using DeviceOperation = std::variant<ConnectOp, DisconnectOp, FwUpdateOp, ModemFwUpdateOp, NetworkInfoUpdateOp>;

// The record as the debug log shows it, e.g. ConnectOp(port='/dev/ttyUSB0').
QString describe_operation(const DeviceOperation& op);

namespace update_texts {
// What the user is told when a firmware update fails; the cause goes to the log.
inline const QString GENERIC_FAILURE = QStringLiteral("Something went wrong. Please try again\n");
inline const QString STOPPED =
    QStringLiteral("Update stopped before anything was applied; the device runs what it ran before");
}  // namespace update_texts
