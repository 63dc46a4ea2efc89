#include "device/image_version_match.h"

bool versions_match(const smp::ImageVersion& file_version, const QString& device_version) {
    const QString plain = file_version.to_string();
    return device_version == plain || device_version == QStringLiteral("%1.%2").arg(plain).arg(file_version.build);
}
