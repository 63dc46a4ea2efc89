#pragma once
// What the connected tracker's user firmware supports: from its "qvl_capabilities" statistics
// group when it has one, otherwise from its version by a fixed table.

#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <array>
#include <optional>
#include <stdexcept>

struct UserFwFeatures {
    using ModemVersion = std::array<int, 3>;                 // (major, minor, patch)
    using CapabilityFields = QList<QPair<QString, qint64>>;  // field name -> number, device order

    bool modem_version_command = false;
    bool modem_delta = false;
    bool smp_shell = false;
    bool program_network_info = false;
    bool configuration = false;
    std::optional<ModemVersion> supported_modem_fw_version;

    // Throws VersionParseError for a version that does not parse.
    static UserFwFeatures from_version(const QString& user_fw_version);
    static UserFwFeatures from_capabilities(const CapabilityFields& fields);

    // Leading "v"s dropped, split at ".", each piece a decimal integer (white space allowed).
    static QList<qint64> parse_version(const QString& version);

    bool operator==(const UserFwFeatures&) const = default;
};

class VersionParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Q_DECLARE_METATYPE(UserFwFeatures)
