#pragma once
// The checks made before an update is handed to the device manager, shared by the window and
// the command-line fleet update so that both refuse and accept exactly the same things.

#include "device/device_types.h"
#include "device/files/modem_fw_package.h"
#include "device/operations/firmware_version.h"
#include "device/session/user_fw_features.h"

#include <QString>
#include <optional>

namespace update_checks {

// A version text as the device reported it; absent when empty or "N/A".
std::optional<QString> reported_or_none(const QString& text);

// The image file chosen for an image slot is the one the device runs already: its version
// matches what the device reported (FirmwareVersion::matches) and the hashes are equal.
bool firmware_matches_device(const FwInfo& device, const FirmwareVersion& version, const QString& hash);

// The image file's version is older than the one the device reported for that slot. An
// unknown running version ("N/A", or not a version) never counts as newer.
bool is_older_firmware(const FirmwareVersion& candidate, const FwInfo& device);

// The device firmware's newest supported modem version as the compatibility check takes it;
// absent when unknown or not a version a device can support.
std::optional<VersionTriple> to_version_triple(const std::optional<UserFwFeatures::ModemVersion>& version);
QString describe_triple(const std::optional<VersionTriple>& triple);  // "(1, 0, 2)" or "None"

// What the user is told when a single .bin file is not named like a delta image.
extern const QString UNRECOGNISED_DELTA_IMAGE_TEXT;

// A single modem image may go to a device on `current_version` (its modem version, absent when
// it reported none) unless this returns the text that refuses it: a delta image must start from
// the current version; a full image is accepted whatever the device runs.
std::optional<QString> single_modem_image_refusal(const ModemFwCandidate& candidate,
                                                  const std::optional<QString>& current_version);

// A modem image installing `image_version` would take the modem back from `running_version`
// (its x.y.z, however either is worded). Unknown on either side never counts as older.
bool is_older_modem_firmware(const std::optional<QString>& image_version,
                             const std::optional<QString>& running_version);

}  // namespace update_checks
