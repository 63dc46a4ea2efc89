/*
 * Registers the compiled-in icons and builds the application's QIcon from them; app_icon()
 * registers them itself, so its callers need no earlier call to init_app_resources().
 */
#include "gui/app_resources.h"

#include <QSize>
#include <QString>

static void register_rc_icons() { Q_INIT_RESOURCE(rc_icons); }  // must be outside any namespace

void init_app_resources() { register_rc_icons(); }

QIcon app_icon() {
    init_app_resources();
#ifdef Q_OS_MACOS
    return QIcon(QStringLiteral(":/res/Quorvel.icns"));
#else
    QIcon icon;
    for (int size : {16, 24, 32, 48, 256})
        icon.addFile(QStringLiteral(":/res/Quorvel%1.png").arg(size), QSize(size, size));
    return icon;
#endif
}
