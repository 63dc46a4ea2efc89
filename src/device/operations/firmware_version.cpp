/*
 * Turns header fields or version text into one comparable value, and that value back into display
 * text. Text goes through a pattern and then range checks, so a parsed version fits the same field
 * sizes as one taken from an image header. Both comparison methods rest on _compare, which lets a
 * build number decide only when both sides have one.
 */
#include "device/operations/firmware_version.h"

#include <QRegularExpression>
#include <limits>
#include <tuple>

FirmwareVersion::FirmwareVersion(quint8 major, quint8 minor, quint16 revision, std::optional<quint32> build)
    : _major(major), _minor(minor), _revision(revision), _build(build) {}

FirmwareVersion FirmwareVersion::from_header(const smp::ImageVersion& version) {
    return FirmwareVersion(version.major, version.minor, version.revision, version.build);
}

std::optional<FirmwareVersion> FirmwareVersion::parse(const QString& text) {
    // ASCII digits only (\d would take other scripts' digits), at most 10 so a number fits.
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9]{1,10})\\.([0-9]{1,10})\\.([0-9]{1,10})(?:[.+]([0-9]{1,10}))?$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) return std::nullopt;
    // Ten digits at most always fit in 64 bits, so the conversion cannot overflow. The range
    // checks must come before the narrowing casts: "256.0.0" is refused here, while a bare cast to
    // quint8 would turn 256 into 0.
    const auto part = [&match](int i) { return match.captured(i).toULongLong(); };
    const quint64 major = part(1);
    const quint64 minor = part(2);
    const quint64 revision = part(3);
    if (major > std::numeric_limits<quint8>::max() || minor > std::numeric_limits<quint8>::max() ||
        revision > std::numeric_limits<quint16>::max())
        return std::nullopt;
    std::optional<quint32> build;
    if (match.hasCaptured(4)) {
        if (part(4) > std::numeric_limits<quint32>::max()) return std::nullopt;
        build = quint32(part(4));
    }
    return FirmwareVersion(quint8(major), quint8(minor), quint16(revision), build);
}

int FirmwareVersion::_compare(const FirmwareVersion& other) const {
    const auto release = std::tie(_major, _minor, _revision);
    const auto other_release = std::tie(other._major, other._minor, other._revision);
    if (release != other_release) return release < other_release ? -1 : 1;
    // 1.2.3 against 1.2.3+4 ends here with 0; 1.2.3+4 against 1.2.3+5 goes on and gives -1.
    if (!_build || !other._build || *_build == *other._build) return 0;
    return *_build < *other._build ? -1 : 1;
}

bool FirmwareVersion::matches(const FirmwareVersion& other) const { return _compare(other) == 0; }

bool FirmwareVersion::is_older_than(const FirmwareVersion& other) const { return _compare(other) < 0; }

QString FirmwareVersion::to_display() const {
    const QString release = QStringLiteral("%1.%2.%3").arg(_major).arg(_minor).arg(_revision);
    // An absent build and a build of 0 both take the short form, so _build is dereferenced only
    // when it holds a value.
    return _build.value_or(0) == 0 ? release : QStringLiteral("%1+%2").arg(release).arg(*_build);
}

QString display_version(const QString& text) {
    const std::optional<FirmwareVersion> version = FirmwareVersion::parse(text);
    return version ? version->to_display() : text;
}
