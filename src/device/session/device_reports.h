#pragma once
// What the device operations tell the rest of the program while they run. The device manager
// turns each report into its signal; tests may listen in directly.

#include "device/device_types.h"
#include "device/session/device_wait.h"
#include "support/clock.h"

#include <QString>

class DeviceReports {
public:
    virtual ~DeviceReports() = default;

    virtual void progress(const QString& text) = 0;
    virtual void transfer(int minimum, int maximum, int value) = 0;  // bytes of an upload; 0 0 0 ends it
    virtual void fw_info(UpdateableFw fw, const FwInfo& info) = 0;
    virtual void modem_version(const ModemFwVersion& version) = 0;
    virtual void network_info_version(const NetworkInfoVersion& version) = 0;
    virtual void network_info_notice(const QString& text) = 0;
    // A line for standard output, which the application layer writes (the library never does).
    virtual void diagnostic(const QString& line) = 0;
    // A wait of an operation has begun: what it waits for, the longest it can take, its try and
    // its step's bound; wait_ended follows when it is over, also when it ends early.
    virtual void wait_started(const DeviceWait& wait) { Q_UNUSED(wait); }
    virtual void wait_ended() {}
    // Step `n` of `total` (both from 1) of the running operation has begun; `what` names the
    // step in the technician's words ("upload the device firmware").
    virtual void step(int n, int total, const QString& what) {
        Q_UNUSED(n);
        Q_UNUSED(total);
        Q_UNUSED(what);
    }

    virtual void connected() = 0;
    // `cause`: why, in the system's or the failing step's words ("Cannot open serial port
    // /dev/ttyUSB0: Permission denied"); empty when there is nothing to add.
    virtual void connect_failed(const QString& cause) = 0;
    virtual void disconnected() = 0;
    virtual void refresh_ui() = 0;

    // The end of an update: exactly one of these, or unplugged (below). A failure's `cause` is
    // the logged reason the user-facing text leaves out ("Programming Failed. Expected v1.3.0,
    // but the device reports v1.2.0"); empty when the text says it all.
    virtual void update_complete(const QString& text) = 0;
    virtual void update_failed(const QString& text, const QString& cause) = 0;
    virtual void update_stopped(const QString& text) = 0;
    // The tracker's port went away: the session is over. Ends a running update instead of the
    // three above (`text` says what the tracker runs now), or comes on its own between updates.
    virtual void unplugged(const QString& text, const QString& cause) = 0;
};

// Tells the reports of a wait for as long as it lives (wait_ended also when the wait throws).
class ReportedWait {
public:
    ReportedWait(DeviceReports& reports, const DeviceWait& wait) : _reports(reports) { _reports.wait_started(wait); }
    ~ReportedWait() { _reports.wait_ended(); }
    ReportedWait(const ReportedWait&) = delete;
    ReportedWait& operator=(const ReportedWait&) = delete;

    // A fixed wait through the clock for its whole bound, reported.
    static void sleep(DeviceReports& reports, const DeviceWait& wait) {
        const ReportedWait reported(reports, wait);
        tw::clock().sleep(wait.bound);
    }

private:
    DeviceReports& _reports;
};
