/*
 * Runs a network info update on a borrowed tracker session, which must outlive the object.
 */
#pragma once
// The network info update, through DeviceFileUpdate.

#include "device/operations/operation_records.h"
#include "device/session/tracker_session.h"

class NetworkInfoUpdate {
public:
    explicit NetworkInfoUpdate(TrackerSession& session) : _session(session) {}
    void run(const NetworkInfoUpdateOp& op);

private:
    TrackerSession& _session;
};
