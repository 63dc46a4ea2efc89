#pragma once
// Where the history goes and what every record says about its station, from the settings
// store (keys below) with the command line's options over them.

#include "history/history_url.h"

#include <QString>
#include <optional>

class QSettings;

namespace history {

inline const QString HISTORY_URL_KEY = QStringLiteral("history_url");
inline const QString STATION_KEY = QStringLiteral("station");
inline const QString OPERATOR_KEY = QStringLiteral("operator");

struct Settings {
    QString local_file;  // the SQLite file: the history itself, or the outbox of a server's records
    std::optional<ServerAddress> server;
    QString station;
    QString operator_name;
    QString program_version;
};

// The application's data folder's history file: ~/.local/share/trailwren-desktop/history.sqlite
// on Linux, the same folder name in the platform's data folder elsewhere.
QString default_local_file();

// Options given on the command line; an absent one takes the settings store's value.
struct Overrides {
    std::optional<QString> history_url;
    std::optional<QString> station;
    std::optional<QString> operator_name;
};

// The settings, or why the history address cannot be used. The station defaults to the host name.
struct Resolved {
    Settings settings;
    QString error;  // "" when usable
};
Resolved resolve_settings(const QSettings& store, const Overrides& overrides, const QString& program_version);

}  // namespace history
