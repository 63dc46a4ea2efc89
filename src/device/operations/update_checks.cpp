/*
 * Holds the decisions made before an update: whether the device already runs an image, whether an
 * image is older, and whether a delta image fits the modem. Device firmware is compared through
 * FirmwareVersion, modem firmware through version triples. A version that cannot be read makes the
 * match and older checks answer false.
 */
#include "device/operations/update_checks.h"

namespace update_checks {
namespace {
const QString NOT_AVAILABLE = QStringLiteral("N/A");

}  // namespace

const QString UNRECOGNISED_DELTA_IMAGE_TEXT = QStringLiteral(
    "The selected .bin file does not look like a supported modem delta update image.\nExpected a filename like "
    "'mfw_..._update_from_<version>_to_<version>.bin'.");

// Folds the two ways of saying "no value", an empty text and "N/A", into an absent optional.
std::optional<QString> reported_or_none(const QString& text) {
    if (text.isEmpty() || text == NOT_AVAILABLE) return std::nullopt;
    return text;
}

bool firmware_matches_device(const FwInfo& device, const FirmwareVersion& version, const QString& hash) {
    const std::optional<FirmwareVersion> running = FirmwareVersion::parse(device.ver);
    // The version alone is not enough, since matches() accepts 1.2.3 for 1.2.3+4; the hash has to
    // agree as well. Its letter case is ignored, so "AB12" equals "ab12".
    return running && running->matches(version) && device.sha_hash.compare(hash, Qt::CaseInsensitive) == 0;
}

bool is_older_firmware(const FirmwareVersion& candidate, const FwInfo& device) {
    const std::optional<FirmwareVersion> running = FirmwareVersion::parse(device.ver);
    return running && candidate.is_older_than(*running);
}

std::optional<VersionTriple> to_version_triple(const std::optional<UserFwFeatures::ModemVersion>& version) {
    if (!version) return std::nullopt;
    VersionTriple triple{};
    for (int i = 0; i < 3; ++i) {
        // One negative part makes the whole triple absent. Cast to quint64, -1 would become
        // 18446744073709551615 and look newer than any real version.
        if ((*version)[i] < 0) return std::nullopt;
        triple[i] = quint64((*version)[i]);
    }
    return triple;
}

QString describe_triple(const std::optional<VersionTriple>& triple) {
    if (!triple) return QStringLiteral("None");
    return QStringLiteral("(%1, %2, %3)").arg((*triple)[0]).arg((*triple)[1]).arg((*triple)[2]);
}

// Returns the text to show when the image must be refused, or nothing when it may go ahead. A full
// image is never refused here; a delta image passes only if its starting version equals the one
// the modem reports.
std::optional<QString> single_modem_image_refusal(const ModemFwCandidate& candidate,
                                                  const std::optional<QString>& current_version) {
    if (candidate.type != ModemFwKind::Delta ||
        modem_fw_package::versions_equal(candidate.from_version, current_version))
        return std::nullopt;
    const QString from = candidate.from_version.value_or(QString());
    return QStringLiteral(
               "This delta update expects the device to currently be on modem firmware v%1, but the device reports "
               "%2.\n\nPlease select a compatible delta update, or use a full firmware image instead.")
        .arg(from, current_version.value_or(QStringLiteral("an unknown version")));
}

bool is_older_modem_firmware(const std::optional<QString>& image_version,
                             const std::optional<QString>& running_version) {
    const std::optional<VersionTriple> image = modem_fw_package::_version_tuple(image_version);
    const std::optional<VersionTriple> running = modem_fw_package::_version_tuple(running_version);
    // Both versions must be readable before they are compared, so an unknown one never marks the
    // image as older.
    return image && running && *image < *running;
}

}  // namespace update_checks
