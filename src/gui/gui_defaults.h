#pragma once
// Build-time defaults of the window; nothing changes them at run time.

#include "device/defaults.h"
#include "support/app_paths.h"

#include <QDir>
#include <QPoint>
#include <QSize>
#include <QString>

inline const QString APP_NAME = QStringLiteral("TrailWren Desktop App");

inline constexpr QSize WIN_SIZE{1200, 700};
inline constexpr QPoint WIN_POS{200, 200};
// Where file dialogs start before the user has browsed anywhere (a function: the home folder is
// known only once the application runs).
inline QString file_browse_location() { return QDir::homePath(); }

inline const QString DEFAULT_FW_PATH;
inline constexpr bool FW_INPUT_CHECKED = false;

// true removes the Summary tab and stops the window writing its version labels.
inline constexpr bool HIDE_SUMMARY_TAB = true;
