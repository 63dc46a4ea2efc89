#include "device/session/device_wait.h"

QString awaited_name(Awaited what) {
    switch (what) {
        case Awaited::TrackerReset:
            return QStringLiteral("tracker reset");
        case Awaited::BootBanner:
            return QStringLiteral("tracker boot banner");
        case Awaited::PortSettle:
            return QStringLiteral("port settle");
        case Awaited::DeviceLogSwitch:
            return QStringLiteral("device log switch");
        case Awaited::ImageVerification:
            return QStringLiteral("image verification");
        case Awaited::UploadRetry:
            return QStringLiteral("upload retry");
        case Awaited::ModemVersionRetry:
            return QStringLiteral("modem version retry");
        case Awaited::NetworkVersionRetry:
            return QStringLiteral("network version retry");
        case Awaited::CapabilitiesRetry:
            return QStringLiteral("capabilities retry");
    }
    return {};
}
