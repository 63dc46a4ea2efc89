/*
 * Renders a queued operation as one line of text for the log, with std::visit picking the lambda
 * for the record type held. A type added to the DeviceOperation variant needs its own lambda here,
 * or the visit does not compile.
 */
#include "device/operations/operation_records.h"

#include "support/logging.h"
#include "support/overloaded.h"

QString describe_operation(const DeviceOperation& op) {
    return std::visit(
        tw::overloaded{
            [](const ConnectOp& c) { return QStringLiteral("ConnectOp(port=%1)").arg(tw::logging::repr(c.port)); },
            [](const DisconnectOp&) { return QStringLiteral("DisconnectOp()"); },
            [](const FwUpdateOp& c) {
                // Passing both values to one arg call fills the places in a single pass, so a path
                // that itself contains "%2" is left intact.
                return QStringLiteral("FwUpdateOp(fw_path_user_app=%1, fw_path_ble=%2)")
                    .arg(tw::logging::repr_or_none(c.fw_path_user_app), tw::logging::repr_or_none(c.fw_path_ble));
            },
            [](const ModemFwUpdateOp& c) {
                return QStringLiteral("ModemFwUpdateOp(path=%1, type=%2, expected_version=%3)")
                    .arg(tw::logging::repr(c.path), tw::logging::repr(to_string(c.kind)),
                         tw::logging::repr_or_none(c.expected_version));
            },
            [](const NetworkInfoUpdateOp& c) {
                return QStringLiteral("NetworkInfoUpdateOp(path=%1)").arg(tw::logging::repr(c.path));
            },
        },
        op);
}
