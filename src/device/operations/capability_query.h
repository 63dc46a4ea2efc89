#pragma once
// What the tracker's firmware offers (its capabilities stat group, else a guess from its
// version), and statistics reads in general.

#include "device/session/tracker_session.h"
#include "device/session/user_fw_features.h"

class CapabilityQuery {
public:
    using StatFields = UserFwFeatures::CapabilityFields;  // name -> number, device order

    static constexpr int READ_ATTEMPTS = 3;
    static constexpr std::chrono::milliseconds RETRY_DELAY{2000};
    static inline const QString STAT_GROUP = QStringLiteral("qvl_capabilities");

    explicit CapabilityQuery(TrackerSession& session) : _session(session) {}

    // The features from the capabilities group, up to `retries` reads; after that the ones
    // firmware `fallback_version` is known to have.
    UserFwFeatures fetch(const QString& fallback_version, int retries = READ_ATTEMPTS,
                         std::chrono::milliseconds retry_delay = RETRY_DELAY);
    // One read of a stat group with the link's default timeout; DeviceManagerError with the
    // device's error response.
    StatFields stat_group(const QString& group);

private:
    TrackerSession& _session;
};
