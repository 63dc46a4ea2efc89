#pragma once
// Where the application's shipped data (VERSION, tools/) lives: beside the executable in a
// build tree, the install data folder (../lib/trailwren-desktop from the executable) in an
// installed copy.

#include <QString>

// The platform settings store of the window and the CLI.
inline const QString SETTINGS_ORG = QStringLiteral("Quorvel");
inline const QString SETTINGS_APP = QStringLiteral("OrvinthUpdate");

// The data folder, or the current working directory when none is known.
QString app_data_dir();

// `relative` joined onto app_data_dir().
QString resource_path(const QString& relative);

// The data folder for an executable in `exe_dir`: the install data folder when it exists
// there, else `exe_dir` itself (a build tree).
QString find_app_data_dir(const QString& exe_dir);

// Tests point the data folder elsewhere; an empty text restores the normal search.
void override_app_data_dir(const QString& folder);
