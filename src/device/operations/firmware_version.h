#pragma once
// The version of a firmware image, from the image file's MCUboot header or from the text a
// device lists for the image it runs, compared in MCUboot's order. Every rule about versions
// (the same image again, an older image, the check after an update) goes through this type.

#include "smp/mcuboot_image.h"

#include <QString>
#include <optional>

class FirmwareVersion {
public:
    // major.minor.revision with an optional build number, in the header's field sizes.
    FirmwareVersion(quint8 major, quint8 minor, quint16 revision, std::optional<quint32> build);

    // A header always carries its build number (0 when the image was made without one).
    static FirmwareVersion from_header(const smp::ImageVersion& version);

    // "1.2.3" (no build number), "1.2.3.45" (as devices list a build number) or "1.2.3+45"
    // (as MCUboot and this program write it); absent for anything else ("N/A", "", "1.2",
    // parts beyond the header's field sizes).
    static std::optional<FirmwareVersion> parse(const QString& text);

    // A missing build number is unknown, not 0: devices leave the build out when it is 0 and
    // some leave it out always, while others write ".0". So the build number decides only when
    // both sides name one; otherwise major.minor.revision alone does. This keeps an image equal
    // to itself whichever side names its build, at the price that "equal" is not transitive
    // (1.2.3+4 and 1.2.3+5 both match 1.2.3): never sort by it.
    bool matches(const FirmwareVersion& other) const;
    bool is_older_than(const FirmwareVersion& other) const;

    // The one form this program shows: "1.2.3+45", or "1.2.3" when the build is 0 or unknown.
    QString to_display() const;

    std::optional<quint32> build() const { return _build; }

    // Identical parts, a missing build equal only to a missing build; for the rules use matches().
    bool operator==(const FirmwareVersion&) const = default;

private:
    // -1, 0 or 1: this version against `other`, 0 also when an unknown build leaves it open.
    int _compare(const FirmwareVersion& other) const;

    quint8 _major;
    quint8 _minor;
    quint16 _revision;
    std::optional<quint32> _build;
};

// The display form of a version text when it is a version, else the text unchanged ("N/A").
QString display_version(const QString& text);
