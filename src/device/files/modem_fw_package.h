#pragma once
// Modem firmware images: recognising them by file name, unpacking a release package, choosing
// the image to use for the modem version a device reports, and checking a modem image's target
// version against the running user firmware. Stateless rules; logs on the channel "modem_fw_package".

#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>

class QTemporaryDir;

enum class ModemFwKind { Full, Delta };
QString to_string(ModemFwKind kind);  // "full" / "delta"
std::optional<ModemFwKind> modem_fw_kind_from_string(const QString& text);

struct ModemFwCandidate {
    ModemFwKind type = ModemFwKind::Full;
    QString path;
    std::optional<QString> to_version;      // x.y.z as written in the file name
    std::optional<QString> from_version{};  // deltas only
    bool is_large = false;
};
bool operator==(const ModemFwCandidate& a, const ModemFwCandidate& b);

enum class ModemFwResolutionStatus { Auto, Prompt, Failed };
QString to_string(ModemFwResolutionStatus status);  // "auto" / "prompt" / "error"

struct ModemFwResolution {
    ModemFwResolutionStatus status = ModemFwResolutionStatus::Failed;
    std::optional<ModemFwCandidate> candidate;     // AUTO
    std::optional<ModemFwCandidate> prompt_full;   // PROMPT
    std::optional<ModemFwCandidate> prompt_delta;  // PROMPT
    QString message;                               // FAILED: the text for the user; AUTO: an optional note
};

enum class UserFwCompatibilityStatus { Ok, Incompatible, Untested, Unknown };
QString to_string(UserFwCompatibilityStatus status);  // "ok" / "incompatible" / "untested" / "unknown"

struct UserFwCompatibilityResult {
    UserFwCompatibilityStatus status = UserFwCompatibilityStatus::Unknown;
    QString message;
    std::optional<QString> min_required_version;  // a.b.c, only for INCOMPATIBLE by the table
};

using VersionTriple = std::array<quint64, 3>;  // major, minor, patch

// Failures of inspect_zip: not a readable archive, a hostile member, a write that failed.
class ModemFwPackageError : public std::runtime_error {
public:
    explicit ModemFwPackageError(const QString& message);
};

// Owns an unpacked package's temporary directory: removes it with everything in it on
// cleanup() or when the handle is destroyed. Move-only; a moved-from handle owns nothing.
class ModemFwTempDir {
public:
    ModemFwTempDir();
    explicit ModemFwTempDir(std::unique_ptr<QTemporaryDir> dir);
    ModemFwTempDir(ModemFwTempDir&&) noexcept;
    ModemFwTempDir& operator=(ModemFwTempDir&&) noexcept;  // removes what it held before
    ~ModemFwTempDir();

    bool is_valid() const;  // owns an existing directory
    QString path() const;   // "" when it owns nothing
    void cleanup();         // removes the directory now; harmless when repeated

private:
    std::unique_ptr<QTemporaryDir> _dir;
};

struct ModemFwZipContents {
    QList<ModemFwCandidate> candidates;  // paths inside temp_dir
    ModemFwTempDir temp_dir;
};

// Bounds on what one archive may unpack to, so a crafted package cannot fill the disk.
struct ModemFwZipLimits {
    quint64 max_total_bytes = 256ull * 1024 * 1024;  // all members together, uncompressed (packages are tens of MB)
    quint64 max_entries = 10000;
};

// The minimum user firmware version for each known modem firmware release.
struct ModemFwMinUserFw {
    VersionTriple modem;
    VersionTriple min_user_fw;
};
extern const QList<ModemFwMinUserFw> MODEM_FW_MIN_USER_FW_VERSION;

namespace modem_fw_package {

struct DeltaName {
    QString from_version;
    QString to_version;
    bool is_large = false;
};

// Both take a bare file name.
std::optional<DeltaName> parse_delta_filename(const QString& name);
std::optional<QString> parse_full_filename(const QString& name);

// The first release version x.y.z in a text; absent for an absent or empty text, for a text
// without one, and for a part too large for 64 bits.
std::optional<VersionTriple> _version_tuple(const std::optional<QString>& version);
// False when either side is absent, empty or holds no release version.
bool versions_equal(const std::optional<QString>& a, const std::optional<QString>& b);

QList<ModemFwCandidate> candidates_from_paths(const QStringList& paths);
std::optional<ModemFwCandidate> inspect_single_file(const QString& path);

// Unpacks the archive into a new temporary directory "modem_fw_..." owned by the result.
// Throws ModemFwPackageError, after removing the directory, when the archive cannot be read
// or unpacked, holds a symbolic link, or exceeds the limits.
ModemFwZipContents inspect_zip(const QString& zip_path, const ModemFwZipLimits& limits = {});

// current_version: the device's modem version text; absent when it reported none.
ModemFwResolution resolve(const QList<ModemFwCandidate>& candidates, const std::optional<QString>& current_version);

// Whether a modem image's target version goes with the running user firmware.
// supported_modem_fw_version: the newest modem version the device firmware says it supports.
UserFwCompatibilityResult check_user_fw_compatibility(
    const std::optional<QString>& modem_to_version, const std::optional<QString>& user_fw_version,
    const std::optional<VersionTriple>& supported_modem_fw_version = std::nullopt);

}  // namespace modem_fw_package
