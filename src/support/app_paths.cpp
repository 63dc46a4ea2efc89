/*
 * Settles the data folder in a fixed order: the override, the current directory when no Qt
 * application object exists, then the search from the executable's folder. Nothing found is
 * cached, so a new override takes effect on the next call.
 */
#include "support/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#ifndef TW_INSTALL_DATA_REL
#define TW_INSTALL_DATA_REL "../lib/trailwren-desktop"
#endif

namespace {
QString& data_dir_override() {
    static QString folder;
    return folder;
}
}  // namespace

QString app_data_dir() {
    if (!data_dir_override().isEmpty()) return data_dir_override();
    if (!QCoreApplication::instance()) return QDir::currentPath();
    return find_app_data_dir(QCoreApplication::applicationDirPath());
}

QString find_app_data_dir(const QString& exe_dir) {
    const QDir dir(exe_dir);
    const QFileInfo installed(dir.filePath(QStringLiteral(TW_INSTALL_DATA_REL)));
    // The canonical path has its ".." and symbolic links resolved: /opt/bin leads to
    // /opt/lib/trailwren-desktop.
    if (installed.isDir()) return installed.canonicalFilePath();
    return dir.absolutePath();
}

QString resource_path(const QString& relative) { return QDir(app_data_dir()).absoluteFilePath(relative); }

void override_app_data_dir(const QString& folder) { data_dir_override() = folder; }
