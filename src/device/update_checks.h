#pragma once
// The checks made before an update is handed to the device manager, shared by the window and
// the command-line fleet update so that both refuse and accept exactly the same things.

#include "device/device_types.h"
#include "device/files/modem_fw_package.h"
#include "device/user_fw_features.h"

#include <QString>
#include <optional>

namespace update_checks {

// A version text as the device reported it; absent when empty or "N/A".
std::optional<QString> reported_or_none(const QString& text);

// The image the user chose is the one the device runs already (same version and hash).
bool firmware_matches_device(const FwInfo& device, const QString& version, const QString& hash);

// The image `candidate` is older than `running`, both version texts as MCUboot writes them
// ("1.2.3", with a build number as "1.2.3+4" or "1.2.3.4"), in MCUboot's order: major, minor,
// revision, then the build number where both texts carry one. False when either text is not
// such a version (an unknown running version never counts as newer).
bool is_older_firmware(const QString& candidate, const QString& running);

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

}  // namespace update_checks
