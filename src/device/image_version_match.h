#pragma once
// Whether the version a device lists for an image is the version of the image file sent to it.

#include "smp/mcuboot_image.h"

#include <QString>

// The device writes major.minor.revision and, when it has one, the header's build number as a
// fourth number ("1.2.3.45"); some servers write the fourth number even when it is 0. Both
// forms name the file's version, with the file's own build number only.
bool versions_match(const smp::ImageVersion& file_version, const QString& device_version);
