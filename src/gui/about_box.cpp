/*
 * Gathers the shipped version, the running Qt's version and the log folder when the box is opened,
 * puts the versions into a text and passes the folder separately, so that it can be shown last and
 * copied alone.
 */
#include "gui/about_box.h"

#include "gui/common_dialogs.h"
#include "gui/diagnostics.h"
#include "gui/gui_defaults.h"
#include "support/app_paths.h"

#include <QFile>

QString shipped_version() {
    QFile file(resource_path(QStringLiteral("VERSION")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

QString about_text(const AboutInfo& info) {
    const QString version = info.version.isEmpty() ? QStringLiteral("(version unknown)") : info.version;
    // All four values go in with one arg() call, so a percent sign in the version text is not
    // taken for a placeholder.
    return QStringLiteral(
               "%1 %2\n"
               "Qt %3 (built with Qt %4)\n\n"
               "Copyright 2024-2026 Quorvel. All rights reserved: copying, modifying or distributing this "
               "program requires the written permission of Quorvel. Qt is used under the GNU Lesser General "
               "Public License, version 3.\n\n"
               "Log folder:")
        .arg(APP_NAME, version, info.qt_version, QStringLiteral(QT_VERSION_STR));
}

void show_about_box(QWidget* parent) {
    const AboutInfo info{.version = shipped_version(),
                         .qt_version = QString::fromLatin1(qVersion()),
                         .log_folder = current_log_folder()};
    display_copyable(parent, QStringLiteral("About ") + APP_NAME, about_text(info), info.log_folder);
}
