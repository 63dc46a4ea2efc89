#pragma once
// The files of a fleet update, read and checked once before any tracker is touched, and the
// per-tracker choice of the modem image with the window's own rules.

#include "device/files/modem_fw_package.h"
#include "device/operations/firmware_version.h"
#include "device/session/user_fw_features.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <optional>
#include <stdexcept>

namespace fleet {

// A file that cannot be used: the run stops before it starts.
class InputError : public std::runtime_error {
public:
    explicit InputError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

struct FleetFiles {
    QString device_fw;
    QString ble_fw;
    QString modem_fw;
    std::optional<ModemFwKind> modem_type;  // --modem-type
    QString network_info;
};

struct FirmwareImage {
    QString path;
    QByteArray data;
    FirmwareVersion version;  // the header's, with its build number
    QString hash;             // SHA-256 TLV, lower-case hex
};

struct ModemChoice {
    std::optional<ModemFwCandidate> candidate;  // absent: refused
    QString refusal;                            // why, in the window's words
    QString note;                               // how it was chosen (for the log)
};

class FleetImages {
public:
    // Throws InputError naming the file and what is wrong with it.
    static FleetImages load(const FleetFiles& files);

    const std::optional<FirmwareImage>& device_fw() const { return _device_fw; }
    const std::optional<FirmwareImage>& ble_fw() const { return _ble_fw; }
    bool has_modem_fw() const { return _package.has_value() || _single_modem.has_value(); }
    const QString& network_info_path() const { return _network_info_path; }

    // Every file already read, by path, for DeviceManagerWorker::set_file_contents.
    const QHash<QString, QByteArray>& contents() const { return _contents; }

    // The modem image for one tracker, from what it reported: its modem version and user
    // firmware version ("N/A" when none) and the newest modem version its firmware supports.
    // `force` accepts firmware the compatibility table calls untested (the window asks).
    ModemChoice choose_modem(const QString& modem_version, const QString& user_fw_version,
                             const std::optional<UserFwFeatures::ModemVersion>& supported, bool force) const;

private:
    std::optional<FirmwareImage> _device_fw;
    std::optional<FirmwareImage> _ble_fw;
    std::optional<ModemFwKind> _modem_type;
    std::optional<ModemFwZipContents> _package;
    std::optional<ModemFwCandidate> _single_modem;
    QString _network_info_path;
    QHash<QString, QByteArray> _contents;
};

}  // namespace fleet
