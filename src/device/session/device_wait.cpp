/*
 * Turns an awaited condition into text through two lookups: a short label, and a phrase that
 * completes a sentence. Neither keeps any state, so calls may come from any thread in any order.
 * The phrase lookup falls back on the label lookup, so a new enumerator wants a case in both.
 */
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
    // Reached only by a value with no case above, such as an integer cast to Awaited, and gives an
    // empty string. Leaving out a default label lets compilers that check enum switches report a
    // forgotten enumerator.
    return {};
}

QString awaited_words(Awaited what) {
    switch (what) {
        case Awaited::TrackerReset:
            return QStringLiteral("the tracker to restart");
        case Awaited::BootBanner:
            return QStringLiteral("the tracker to restart and say it runs");
        case Awaited::PortSettle:
            return QStringLiteral("the port to come back");
        case Awaited::DeviceLogSwitch:
            return QStringLiteral("the tracker to switch its log output");
        case Awaited::ImageVerification:
            return QStringLiteral("the tracker to check the new image");
        case Awaited::UploadRetry:
            return QStringLiteral("the next upload attempt");
        case Awaited::ModemVersionRetry:
            return QStringLiteral("the next try at reading the modem version");
        case Awaited::NetworkVersionRetry:
            return QStringLiteral("the next try at reading the network info version");
        case Awaited::CapabilitiesRetry:
            return QStringLiteral("the next try at reading the firmware's features");
    }
    // An enumerator that has a label but no phrase yet still yields its label here.
    return awaited_name(what);
}
