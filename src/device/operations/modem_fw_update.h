#pragma once
// The modem firmware update, full or delta image, through DeviceFileUpdate.

#include "device/operations/operation_records.h"
#include "device/session/tracker_session.h"

class ModemFwUpdate {
public:
    explicit ModemFwUpdate(TrackerSession& session) : _session(session) {}
    void run(const ModemFwUpdateOp& op);

private:
    TrackerSession& _session;
};
