#pragma once
// Build-time defaults of the application; nothing changes them at run time.

#include <QDir>
#include <QPoint>
#include <QSize>
#include <QString>

inline const QString SETTINGS_ORG = QStringLiteral("Quorvel");
inline const QString SETTINGS_APP = QStringLiteral("OrvinthUpdate");
inline const QString APP_NAME = QStringLiteral("TrailWren Desktop App");

inline constexpr QSize WIN_SIZE{1200, 700};
inline constexpr QPoint WIN_POS{200, 200};
// Where file dialogs start before the user has browsed anywhere (a function: the home folder is
// known only once the application runs).
inline QString file_browse_location() { return QDir::homePath(); }

inline const QString DEFAULT_FW_PATH;
inline constexpr bool FW_INPUT_CHECKED = false;

// true hides the BLE firmware controls; the device manager then also skips BLE work.
inline constexpr bool HIDE_BLE_FW_UPDATE = false;
// true removes the Summary tab and stops the window writing its version labels.
inline constexpr bool HIDE_SUMMARY_TAB = true;

// The start of the line the tracker's application prints as it boots (Zephyr's boot banner).
// After a reset the device manager listens for it rather than waiting a fixed time.
inline const QString DEFAULT_BOOT_BANNER = QStringLiteral("*** Booting");
// true: after a reset, wait the whole fixed time before talking to the tracker again.
inline constexpr bool FIXED_RESET_WAITS = false;

inline const QString TRAILWREN_NAME = QStringLiteral("Quorvel TrailWren");
inline constexpr quint16 TRAILWREN_VID = 1027;   // 0x0403, FTDI
inline constexpr quint16 TRAILWREN_PID = 24597;  // 0x6015, FT-X
