#pragma once
// One wait of an operation as it crosses from the device manager's thread to the window: what
// is awaited, the longest it lasts, which try of a retry loop it follows, and the bound of the
// whole step it belongs to. The window puts it into words; the device layer never does.

#include <QMetaType>
#include <QString>
#include <chrono>

// What an operation waits for.
enum class Awaited {
    TrackerReset,         // the whole fixed time after a reset
    BootBanner,           // the application's boot banner after a reset
    PortSettle,           // the port to settle before it is opened again
    DeviceLogSwitch,      // the tracker to switch its UART log backend
    ImageVerification,    // the tracker to check an uploaded image
    UploadRetry,          // the pause before the next upload attempt
    ModemVersionRetry,    // the pause before the next modem version read
    NetworkVersionRetry,  // the pause before the next network info version read
    CapabilitiesRetry,    // the pause before the next read of the firmware's features
};

struct DeviceWait {
    Awaited what = Awaited::TrackerReset;
    std::chrono::milliseconds bound{0};  // the longest this wait lasts; it may end earlier
    // In a retry loop: the try (from 1) that has just ended without an answer, and how many tries
    // the loop makes. Both 0 for a wait that is no retry.
    int attempt = 0;
    int attempts = 0;
    // The longest the whole step (all its tries and waits) lasts; zero when the step's time is
    // not known beforehand (an upload, whose time is the line's).
    std::chrono::milliseconds step_bound{0};
};

Q_DECLARE_METATYPE(DeviceWait)

// The wait's name in the log and the test journals ("tracker reset", "upload retry" ...).
QString awaited_name(Awaited what);
// The wait in the technician's words, to follow "Waiting for " (the window's and the CLI's lines).
QString awaited_words(Awaited what);
