#pragma once
// The tracker's shell as the operations use it: over SMP shell exec when the firmware has an SMP
// shell, over the plain serial shell otherwise. A firmware that answers "not supported" to an SMP
// shell command has none, whatever its version promised: from then on the session speaks to it
// through the serial shell, and the command that met the refusal is sent there at once.

#include "device/session/tracker_session.h"

class TrackerShell {
public:
    explicit TrackerShell(TrackerSession& session) : _session(session) {}

    QString command(const QString& cmd, tw::Seconds timeout);
    bool command_expect(const QString& cmd, const QString& expected, tw::Seconds timeout);
    // Whether the commands go over SMP shell exec (what is known now).
    bool over_smp() const { return _session.features().smp_shell; }

private:
    TrackerSession& _session;
};
