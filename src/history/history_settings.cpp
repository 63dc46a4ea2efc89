/*
 * Builds the settings a recorder runs with. For the station, the operator and the history address,
 * a given option wins over the store, and the chosen text is trimmed.
 */
#include "history/history_settings.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>

namespace history {

QString default_local_file() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(data).filePath(QStringLiteral("trailwren-desktop/history.sqlite"));
}

Resolved resolve_settings(const QSettings& store, const Overrides& overrides, const QString& program_version) {
    const auto pick = [&store](const std::optional<QString>& given, const QString& key) {
        // An option given as empty text still counts as given: an empty history_url overrides a
        // stored address and keeps the history local.
        return given ? *given : store.value(key).toString();
    };
    Resolved resolved;
    Settings& s = resolved.settings;
    s.local_file = default_local_file();
    s.station = pick(overrides.station, STATION_KEY).trimmed();
    if (s.station.isEmpty()) s.station = QSysInfo::machineHostName();
    s.operator_name = pick(overrides.operator_name, OPERATOR_KEY).trimmed();
    s.program_version = program_version;
    const QString url = pick(overrides.history_url, HISTORY_URL_KEY).trimmed();
    if (url.isEmpty()) return resolved;
    auto parsed = parse_server_address(url);
    // On an error the server stays unset, which looks like a local history, so callers must check
    // the error before using the settings.
    if (auto* address = std::get_if<ServerAddress>(&parsed)) s.server = *address;
    else resolved.error = std::get<QString>(parsed);
    return resolved;
}

}  // namespace history
