#pragma once
// Connecting to a tracker: the UART set for certain, the port opened, an echo, every version
// read; then the tracker's UART log is turned off so it cannot disturb the shell.

#include "device/session/tracker_session.h"

class ConnectOperation {
public:
    static constexpr const char* CONNECTION_TEST_TEXT = "Connection test ok";

    explicit ConnectOperation(TrackerSession& session) : _session(session) {}
    void run(const QString& port);

private:
    void _open_and_check(const QString& port);

    TrackerSession& _session;
};

class DisconnectOperation {
public:
    explicit DisconnectOperation(TrackerSession& session) : _session(session) {}
    void run();

private:
    TrackerSession& _session;
};
