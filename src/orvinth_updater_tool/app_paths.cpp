/*
 * Looks the data folder up afresh on each call, so an override set later affects subsequent
 * lookups but not paths already returned.
 */
#include "app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#ifndef TW_INSTALL_DATA_REL
#define TW_INSTALL_DATA_REL "../share/trailwren-desktop"
#endif

namespace {
QString& data_dir_override() {
    static QString folder;
    return folder;
}
}  // namespace

QString app_data_dir() {
    if (!data_dir_override().isEmpty()) return data_dir_override();
    // applicationDirPath() needs an application object; before one exists, the working directory
    // stands in.
    if (!QCoreApplication::instance()) return QDir::currentPath();
    const QDir exe_dir(QCoreApplication::applicationDirPath());
    const QFileInfo installed(exe_dir.filePath(QStringLiteral(TW_INSTALL_DATA_REL)));
    if (installed.isDir()) return installed.canonicalFilePath();
    return exe_dir.absolutePath();
}

// An already absolute path comes back unchanged.
QString resource_path(const QString& relative) { return QDir(app_data_dir()).absoluteFilePath(relative); }

// An empty folder removes the override.
void override_app_data_dir(const QString& folder) { data_dir_override() = folder; }
