#pragma once
// Reading every version the tracker reports: the images it runs (device firmware, BLE
// firmware), the modem firmware and the network info blob. Each read reports what it found.

#include "device/session/tracker_session.h"

#include <optional>

class VersionReads {
public:
    static constexpr std::chrono::seconds RETRY_WAIT{3};
    static constexpr int READ_ATTEMPTS = 20;

    explicit VersionReads(TrackerSession& session) : _session(session) {}

    // All of them, the device firmware's capabilities included, each through its own UART; the
    // UART is left on the nRF9151.
    void read_all();
    // The first confirmed or pending image, reported as `fw`'s; its version, if there is one.
    std::optional<QString> read_running_image(UpdateableFw fw);
    // "N/A" when the firmware cannot tell or never answers.
    QString read_modem_version();
    void read_network_info_version();

private:
    QString _network_version_line();
    // The pause after try `attempt` of a read of READ_ATTEMPTS, each up to the shell's timeout.
    static DeviceWait _retry_wait(Awaited what, int attempt);

    TrackerSession& _session;
};
