#pragma once
// The compiled-in icon resources (":/res/Quorvel*.png", ":/res/Quorvel.icns").

#include <QIcon>

// Registers the rc_icons resources; the library is static, so nothing else pulls them in.
void init_app_resources();

// The application icon: the .icns on macOS, the five PNG sizes elsewhere.
QIcon app_icon();
