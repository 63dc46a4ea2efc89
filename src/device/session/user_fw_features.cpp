#include "device/session/user_fw_features.h"

#include "support/logging.h"

#include <algorithm>

namespace {
const tw::Logger logger("user_fw_features");

struct Threshold {
    QList<qint64> version;
    bool UserFwFeatures::*flags[3];
};

std::optional<qint64> field(const UserFwFeatures::CapabilityFields& fields, const QString& name) {
    for (const auto& [key, value] : fields)
        if (key == name) return value;
    return std::nullopt;
}

bool flag(const UserFwFeatures::CapabilityFields& fields, const QString& name) {
    const auto value = field(fields, name);
    if (!value) {
        logger.warning(QStringLiteral("Capabilities missing expected field %1").arg(tw::logging::repr(name)));
        return false;
    }
    return *value != 0;
}
}  // namespace

QList<qint64> UserFwFeatures::parse_version(const QString& version) {
    QString rest = version;
    while (rest.startsWith(QLatin1Char('v'))) rest.remove(0, 1);
    QList<qint64> numbers;
    for (const QString& piece : rest.split(QLatin1Char('.'))) {
        const QString trimmed = piece.trimmed();
        // toLongLong accepts a sign; a version piece is digits only.
        const bool digits = !trimmed.isEmpty() &&
                            std::all_of(trimmed.begin(), trimmed.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        bool ok = false;
        const qint64 number = digits ? trimmed.toLongLong(&ok, 10) : 0;
        if (!ok)
            throw VersionParseError(QStringLiteral("invalid literal for int() with base 10: %1")
                                        .arg(tw::logging::repr(piece))
                                        .toStdString());
        numbers.append(number);
    }
    return numbers;
}

UserFwFeatures UserFwFeatures::from_version(const QString& user_fw_version) {
    static const Threshold thresholds[] = {
        {{1, 0, 0}, {&UserFwFeatures::modem_version_command, nullptr, nullptr}},
        {{1, 1, 0},
         {&UserFwFeatures::smp_shell, &UserFwFeatures::program_network_info, &UserFwFeatures::configuration}},
        {{1, 3, 0}, {&UserFwFeatures::modem_delta, nullptr, nullptr}},
    };
    UserFwFeatures features;
    const QList<qint64> version = parse_version(user_fw_version);
    for (const Threshold& threshold : thresholds) {
        // Lexicographic: a sequence that is a prefix of the other is the smaller.
        if (!std::lexicographical_compare(version.begin(), version.end(), threshold.version.begin(),
                                          threshold.version.end())) {
            for (bool UserFwFeatures::*member : threshold.flags)
                if (member) features.*member = true;
        }
    }
    return features;
}

UserFwFeatures UserFwFeatures::from_capabilities(const CapabilityFields& fields) {
    UserFwFeatures features;
    ModemVersion modem{};
    const QString parts[] = {QStringLiteral("modem_firmware_major"), QStringLiteral("modem_firmware_minor"),
                             QStringLiteral("modem_firmware_patch")};
    bool complete = true;
    for (int i = 0; i < 3; ++i) {
        const auto value = field(fields, parts[i]);
        if (!value) {
            logger.warning(QStringLiteral("Capabilities missing modem firmware version field %1")
                               .arg(tw::logging::repr(parts[i])));
            complete = false;
            break;
        }
        modem[i] = int(*value);
    }
    if (complete) features.supported_modem_fw_version = modem;

    features.modem_version_command = flag(fields, QStringLiteral("modem_version"));
    features.modem_delta = flag(fields, QStringLiteral("modem_delta_update"));
    features.smp_shell = true;  // a firmware that lists capabilities runs shell commands over SMP
    features.program_network_info = flag(fields, QStringLiteral("program_network_info"));
    features.configuration = flag(fields, QStringLiteral("configuration"));
    return features;
}
