/*
 * Reads the input files of a run once and later picks a modem image for each tracker from what was
 * loaded. load() takes device firmware, BLE firmware, modem firmware and network info in that
 * order, and the first unusable one ends it with an InputError. choose_modem() works on the result
 * without changing it, so one loaded set serves every tracker. It returns a refusal as text in the
 * ModemChoice, because a refusal concerns one tracker and not the files.
 */
#include "fleet_images.h"

#include "device/operations/update_checks.h"
#include "smp/mcuboot_image.h"

#include <QFile>
#include <QFileInfo>

namespace fleet {
namespace {

// readAll() cannot report a failure itself, so the error state is checked afterwards; without
// that, a read that breaks off would pass as a shorter file. An empty file comes back as empty
// data for the caller to judge.
QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw InputError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) throw InputError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    return data;
}

// `what` is the label put before the path in the error text. A missing hash is thrown inside the
// try block so that it gets the same wording as a parse failure. The read stays outside, and its
// InputError passes through unchanged.
FirmwareImage load_image(const QString& what, const QString& path) {
    QByteArray data = read_file(path);
    try {
        const smp::McubootImage parsed = smp::McubootImage::from_bytes(data);
        if (parsed.sha256().isEmpty()) throw smp::McubootImageError("no SHA-256 TLV");
        return FirmwareImage{.path = path,
                             .data = std::move(data),
                             .version = FirmwareVersion::from_header(parsed.version()),
                             .hash = parsed.sha256_hex()};
    } catch (const smp::McubootImageError& e) {
        throw InputError(
            QStringLiteral("%1 %2 is not a valid MCUboot image: %3").arg(what, path, QString::fromUtf8(e.what())));
    }
}

}  // namespace

FleetImages FleetImages::load(const FleetFiles& files) {
    FleetImages images;
    images._modem_type = files.modem_type;
    if (!files.device_fw.isEmpty()) images._device_fw = load_image(fw_label(UpdateableFw::UserFw), files.device_fw);
    if (!files.ble_fw.isEmpty()) images._ble_fw = load_image(fw_label(UpdateableFw::BleFw), files.ble_fw);
    for (const auto& image : {images._device_fw, images._ble_fw})
        if (image) images._contents.insert(image->path, image->data);

    if (!files.modem_fw.isEmpty()) {
        const QString path = files.modem_fw;
        if (!QFileInfo(path).isFile()) throw InputError(QStringLiteral("%1: no such file").arg(path));
        // The extension decides how the file is read, in any letter case: .ZIP counts as .zip. A
        // package is kept parsed in _package and is not added to _contents; a single image fills
        // _single_modem and its bytes go into _contents. At most one of the two is set.
        const QString extension = QFileInfo(path).suffix().toLower();
        if (extension == QLatin1String("zip")) {
            try {
                images._package = modem_fw_package::inspect_zip(path);
            } catch (const std::exception& e) {
                throw InputError(QStringLiteral("Could not read the selected modem firmware file:\n%1\n(%2)")
                                     .arg(path, QString::fromUtf8(e.what())));
            }
        } else if (extension == QLatin1String("cbor") || extension == QLatin1String("bin")) {
            images._single_modem = modem_fw_package::inspect_single_file(path);
            if (!images._single_modem) throw InputError(update_checks::UNRECOGNISED_DELTA_IMAGE_TEXT);
            // A single image of the wrong kind is rejected here for the whole run. For a package,
            // the wanted kind is applied per tracker in choose_modem().
            if (files.modem_type && *files.modem_type != images._single_modem->type)
                throw InputError(QStringLiteral("%1 is a %2 modem image, not %3")
                                     .arg(path, to_string(images._single_modem->type), to_string(*files.modem_type)));
            images._contents.insert(path, read_file(path));
        } else {
            throw InputError(
                QStringLiteral("%1: a modem firmware file is a .zip package, a .cbor or a .bin").arg(path));
        }
    }

    if (!files.network_info.isEmpty()) {
        const QByteArray data = read_file(files.network_info);
        if (data.isEmpty())
            throw InputError(QStringLiteral("%1: the network info file is empty").arg(files.network_info));
        images._network_info_path = files.network_info;
        images._contents.insert(files.network_info, data);
    }
    return images;
}

// Picks the image first, then checks it against the tracker's user firmware. A refused choice has
// no candidate on any path, so a caller can test that alone.
ModemChoice FleetImages::choose_modem(const QString& modem_version, const QString& user_fw_version,
                                      const std::optional<UserFwFeatures::ModemVersion>& supported, bool force) const {
    const std::optional<QString> current = update_checks::reported_or_none(modem_version);
    ModemChoice choice;
    if (_package) {
        // A copy, so that dropping the candidates of the other kind leaves the package whole for
        // the next tracker.
        QList<ModemFwCandidate> candidates = _package->candidates;
        if (_modem_type) {
            candidates.removeIf([this](const ModemFwCandidate& c) { return c.type != *_modem_type; });
            if (candidates.isEmpty()) {
                choice.refusal =
                    QStringLiteral("The package holds no %1 modem firmware image").arg(to_string(*_modem_type));
                return choice;
            }
        }
        const ModemFwResolution resolution = modem_fw_package::resolve(candidates, current);
        switch (resolution.status) {
            case ModemFwResolutionStatus::Failed:
                choice.refusal = resolution.message;
                return choice;
            case ModemFwResolutionStatus::Auto:
                choice.candidate = resolution.candidate;
                choice.note = resolution.message;
                break;
            case ModemFwResolutionStatus::Prompt:
                // Where the window asks, the command line has asked already (--modem-type) or
                // takes the faster delta update.
                choice.candidate = resolution.prompt_delta;
                choice.note = QStringLiteral(
                    "The package offers a full image and a matching delta update; using the "
                    "delta update (--modem-type full chooses the full image)");
                break;
        }
    } else if (_single_modem) {
        if (const auto refusal = update_checks::single_modem_image_refusal(*_single_modem, current)) {
            choice.refusal = *refusal;
            return choice;
        }
        choice.candidate = _single_modem;
    } else {
        choice.refusal = QStringLiteral("No modem firmware selected!");
        return choice;
    }

    // The dereference below relies on each path above having set a candidate or returned, and a
    // new resolution status must keep to that. Incompatible firmware is refused even with `force`;
    // Untested with `force` keeps its candidate and an empty refusal.
    const UserFwCompatibilityResult compatibility = modem_fw_package::check_user_fw_compatibility(
        choice.candidate->to_version, update_checks::reported_or_none(user_fw_version),
        update_checks::to_version_triple(supported));
    if (compatibility.status == UserFwCompatibilityStatus::Incompatible ||
        (compatibility.status == UserFwCompatibilityStatus::Untested && !force)) {
        choice.refusal = compatibility.message;
        if (compatibility.status == UserFwCompatibilityStatus::Untested)
            choice.refusal += QStringLiteral("\n(--force accepts untested modem firmware)");
        choice.candidate.reset();
    }
    return choice;
}

}  // namespace fleet
