#pragma once
// The tracker's port went away under the session (PortGone): the session ends at once, and the
// report says plainly what the tracker may run now.

#include "device/link/device_link.h"
#include "device/session/tracker_session.h"

#include <QString>

// When the port went, as far as the tracker's firmware is concerned.
enum class UnplugMoment {
    Idle,            // no update was running
    NothingApplied,  // an update had not yet marked an image or sent a file's apply command
    MaybeApplied,    // it had: the tracker may start with the new firmware
};

// "The tracker TW000077 was unplugged; it still runs the firmware it ran before". Without a
// serial number the tracker is named by its port.
QString unplugged_text(const QString& serial, const QString& port, UnplugMoment moment);

// Closes what is left of the connection, marks the session not connected and reports unplugged.
void end_unplugged_session(TrackerSession& session, const PortGone& gone, UnplugMoment moment);
