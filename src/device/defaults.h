#pragma once
// Build-time defaults of the device layer; nothing changes them at run time. The window's own
// defaults are in gui/gui_defaults.h.

#include <QString>

// true hides the BLE firmware controls; the device manager then also skips BLE work.
inline constexpr bool HIDE_BLE_FW_UPDATE = false;

// The start of the line the tracker's application prints as it boots (Zephyr's boot banner).
// After a reset the device manager listens for it rather than waiting a fixed time.
inline const QString DEFAULT_BOOT_BANNER = QStringLiteral("*** Booting");
// true: after a reset, wait the whole fixed time before talking to the tracker again.
inline constexpr bool FIXED_RESET_WAITS = false;

inline const QString TRAILWREN_NAME = QStringLiteral("Quorvel TrailWren");
inline constexpr quint16 TRAILWREN_VID = 1027;   // 0x0403, FTDI
inline constexpr quint16 TRAILWREN_PID = 24597;  // 0x6015, FT-X
