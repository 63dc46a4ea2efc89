#include "device/files/modem_fw_package.h"

#include "support/logging.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <zip.h>

namespace {

const tw::Logger logger("modem_fw_package");

// \d and \w as Unicode defines them; \z rather than $, which would also match before a final
// line break.
constexpr auto UNICODE = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto ANY_CASE = QRegularExpression::CaseInsensitiveOption | UNICODE;

// The pattern is open at its start, so any prefix before update_from_ is accepted. Group 1 is the
// version the delta starts from and group 2 the one it leads to.
const QRegularExpression& delta_re() {
    static const QRegularExpression re(QStringLiteral(R"(update_from_(\d+\.\d+\.\d+)_to_(\d+\.\d+\.\d+)\.bin\z)"),
                                       ANY_CASE);
    return re;
}
const QRegularExpression& large_prefix_re() {
    static const QRegularExpression re(QStringLiteral("large_update_from_"), ANY_CASE);
    return re;
}
const QRegularExpression& full_re() {
    static const QRegularExpression re(QStringLiteral(R"(_(\d+\.\d+\.\d+)\.cbor\z)"), ANY_CASE);
    return re;
}
// A release version: not the start of a pre-release or build suffix, not part of a longer
// dotted run.
const QRegularExpression& version_search_re() {
    static const QRegularExpression re(QStringLiteral(R"((\d+\.\d+\.\d+)(?![-+]\w)(?!\.\d))"), UNICODE);
    return re;
}

QString py_bool(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

QString plain(const std::optional<QString>& value) { return value ? *value : QStringLiteral("None"); }

QString version_text(const VersionTriple& v) { return QStringLiteral("%1.%2.%3").arg(v[0]).arg(v[1]).arg(v[2]); }

// One arg call with all five strings replaces the markers in a single pass, so a path that itself
// contains %2 is not filled in by a later argument.
QString describe(const ModemFwCandidate& c) {
    return QStringLiteral(
               "ModemFwCandidate(type=%1, path=%2, to_version=%3, from_version=%4, "
               "is_large=%5)")
        .arg(to_string(c.type), tw::logging::repr(c.path), tw::logging::repr_or_none(c.to_version),
             tw::logging::repr_or_none(c.from_version), py_bool(c.is_large));
}

QString describe(const QList<ModemFwCandidate>& candidates) {
    QStringList items;
    for (const auto& c : candidates) items << describe(c);
    return '[' + items.join(QStringLiteral(", ")) + ']';
}

QString describe_paths(const QList<ModemFwCandidate>& candidates) {
    QStringList items;
    for (const auto& c : candidates) items << tw::logging::repr(c.path);
    return '[' + items.join(QStringLiteral(", ")) + ']';
}

// The extension as splitting off the part from the last dot gives it; leading dots of the
// name (a hidden file such as ".cbor") do not start an extension.
QString extension_of(const QString& name) {
    const qsizetype dot = name.lastIndexOf('.');
    if (dot <= 0) return {};
    // There has to be a character other than a dot before the last dot: a.b.bin gives .bin, while
    // ..cbor gives nothing.
    for (qsizetype i = 0; i < dot; ++i)
        if (name[i] != '.') return name.mid(dot);
    return {};
}

// The Unicode patterns also match digits outside ASCII, so each code point is turned into its
// digit value; toUcs4 keeps digits outside the basic plane in one piece. Absent when the number
// does not fit 64 bits.
std::optional<quint64> to_number(const QString& digits) {
    quint64 value = 0;
    for (const char32_t ch : digits.toUcs4()) {
        const int digit = QChar::digitValue(ch);
        if (digit < 0) return std::nullopt;
        // Tests before multiplying, since afterwards the value would have wrapped. At
        // 1844674407370955161 a digit 5 still fits, giving the largest quint64, and a digit 6 does
        // not.
        if (value > (std::numeric_limits<quint64>::max() - quint64(digit)) / 10) return std::nullopt;
        value = value * 10 + quint64(digit);
    }
    return value;
}

// ---- unpacking ----

constexpr quint32 UNIX_TYPE_MASK = 0170000;
constexpr quint32 UNIX_SYMLINK = 0120000;

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Leaves the whole extraction at once; inspect_zip owns the directory by then, so files already
// written go with it.
[[noreturn]] void fail(const QString& message) { throw ModemFwPackageError(message); }

QString zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text belongs to the error object, so it is copied into a QString before zip_error_fini
    // frees it.
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// The member's path below the extraction directory: both separators split it, a leading drive
// letter and every empty, "." and ".." component are dropped. Empty when nothing is left.
QString safe_relative_path(QString name) {
    name.replace('\\', '/');
    if (name.size() >= 2 && name[1] == ':' && name[0].isLetter()) name.remove(0, 2);
    // A .. is dropped and not resolved, so the folder before it stays: C:\a\..\b.bin becomes
    // a/b.bin.
    QStringList kept;
    for (const QString& part : name.split('/'))
        if (!part.isEmpty() && part != QLatin1String(".") && part != QLatin1String("..")) kept << part;
    return kept.join('/');
}

// Has to look at the raw name, because safe_relative_path drops the trailing separator that marks
// a folder.
bool is_directory_member(const QString& name) { return name.endsWith('/') || name.endsWith('\\'); }

// Streams one member to target in blocks. declared_size limits this member, while budget is shared
// by the whole archive and shrinks with every block, across calls. A throw can leave a partly
// written file behind, which goes when the temporary directory is removed.
void extract_member(zip_t* archive, zip_uint64_t index, const QString& name, quint64 declared_size,
                    const QString& target, quint64& budget) {
    std::unique_ptr<zip_file_t, ZipFileCloser> member(zip_fopen_index(archive, index, 0));
    if (!member)
        fail(QStringLiteral("Cannot read archive member %1: %2")
                 .arg(tw::logging::repr(name), QString::fromUtf8(zip_strerror(archive))));
    // An archive need not list its folders, or may list them after their files, so the parent is
    // made here.
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        fail(QStringLiteral("Cannot create the folder for %1").arg(tw::logging::repr(name)));
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));

    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    quint64 written = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(member.get(), buffer.data(), zip_uint64_t(buffer.size()));
        if (got < 0)
            fail(QStringLiteral("Cannot read archive member %1: %2")
                     .arg(tw::logging::repr(name), QString::fromUtf8(zip_file_strerror(member.get()))));
        if (got == 0) break;
        written += quint64(got);
        // A member that inflates past its declared size is crafted; stop before it fills the disk.
        if (written > declared_size)
            fail(QStringLiteral("Archive member %1 is larger than its declared size").arg(tw::logging::repr(name)));
        // Compared before the subtraction, because budget is unsigned and would wrap to a huge
        // allowance.
        if (quint64(got) > budget) fail(QStringLiteral("Archive unpacks to more than the allowed size"));
        budget -= quint64(got);
        if (out.write(buffer.constData(), got) != got)
            fail(QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
    }
    // QFile buffers writes, so a full disk may show up no earlier than here; closing in the
    // destructor would lose that error.
    if (!out.flush()) fail(QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
}

// Works in two passes over the members: the first reads their declared sizes, the second checks
// names and types and writes. A failure in the second pass leaves the members before it on disk
// for the caller to remove.
void extract_all(const QString& zip_path, const QString& directory, const ModemFwZipLimits& limits) {
    int code = 0;
#ifdef Q_OS_WIN
    const QByteArray native_path = zip_path.toUtf8();  // libzip takes UTF-8 names on Windows
#else
    const QByteArray native_path = QFile::encodeName(zip_path);
#endif
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(native_path.constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!archive) {
        // libzip refuses duplicate member names with its generic "File already exists".
        if (code == ZIP_ER_EXISTS)
            fail(QStringLiteral("Cannot open %1 as a zip archive: it holds more than one member of the same name")
                     .arg(zip_path));
        fail(QStringLiteral("Cannot open %1 as a zip archive: %2").arg(zip_path, zip_error_text(code)));
    }

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) fail(QStringLiteral("Cannot list the members of %1").arg(zip_path));
    if (quint64(count) > limits.max_entries) fail(QStringLiteral("Archive has too many members (%1)").arg(count));

    // Declared sizes first: refuse an oversized archive before writing anything.
    QList<zip_stat_t> stats;
    quint64 declared_total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE))
            fail(QStringLiteral("Cannot read member %1 of %2").arg(i).arg(zip_path));
        // Subtracting from the limit avoids a sum that could wrap. With a limit of 100 and 70
        // already declared, a member of 30 passes and one of 31 fails.
        if (st.size > limits.max_total_bytes - std::min(declared_total, limits.max_total_bytes))
            fail(QStringLiteral("Archive unpacks to more than the allowed size"));
        declared_total += st.size;
        stats << st;
    }

    quint64 budget = limits.max_total_bytes;
    const QDir root(directory);
    // Names that differ only in what unpacking drops ("./a", "a") would overwrite each other.
    QSet<QString> written;
    for (zip_int64_t i = 0; i < count; ++i) {
        const zip_stat_t& st = stats[i];
        const QString name = QString::fromUtf8(st.name);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // The upper 16 bits of the attributes carry the Unix file mode when the archive was made
        // on such a system. The member is refused before its path is worked out or anything is
        // written for it.
        if (zip_file_get_external_attributes(archive.get(), zip_uint64_t(i), 0, &opsys, &attributes) == 0 &&
            ((attributes >> 16) & UNIX_TYPE_MASK) == UNIX_SYMLINK)
            fail(QStringLiteral("Refusing symbolic link in archive: %1").arg(tw::logging::repr(name)));

        const QString relative = safe_relative_path(name);
        if (relative.isEmpty()) continue;
        const QString target = root.filePath(relative);
        // Folders stay out of written, since listing one twice does no harm: mkpath succeeds when
        // the folder exists.
        if (is_directory_member(name)) {
            if (!QDir().mkpath(target)) fail(QStringLiteral("Cannot create folder %1").arg(target));
            continue;
        }
        if (written.contains(relative))
            fail(QStringLiteral("Archive holds more than one member named %1").arg(tw::logging::repr(relative)));
        written.insert(relative);
        extract_member(archive.get(), zip_uint64_t(i), name, st.size, target, budget);
    }
}

}  // namespace

QString to_string(ModemFwKind kind) {
    return kind == ModemFwKind::Delta ? QStringLiteral("delta") : QStringLiteral("full");
}

// Reads back exactly the lower-case names that to_string gives; another spelling such as Full
// gives nullopt.
std::optional<ModemFwKind> modem_fw_kind_from_string(const QString& text) {
    if (text == QLatin1String("full")) return ModemFwKind::Full;
    if (text == QLatin1String("delta")) return ModemFwKind::Delta;
    return std::nullopt;
}

bool operator==(const ModemFwCandidate& a, const ModemFwCandidate& b) {
    return a.type == b.type && a.path == b.path && a.to_version == b.to_version && a.from_version == b.from_version &&
           a.is_large == b.is_large;
}

QString to_string(ModemFwResolutionStatus status) {
    switch (status) {
        case ModemFwResolutionStatus::Auto:
            return QStringLiteral("auto");
        case ModemFwResolutionStatus::Prompt:
            return QStringLiteral("prompt");
        case ModemFwResolutionStatus::Failed:
            return QStringLiteral("error");
    }
    return {};
}

QString to_string(UserFwCompatibilityStatus status) {
    switch (status) {
        case UserFwCompatibilityStatus::Ok:
            return QStringLiteral("ok");
        case UserFwCompatibilityStatus::Incompatible:
            return QStringLiteral("incompatible");
        case UserFwCompatibilityStatus::Untested:
            return QStringLiteral("untested");
        case UserFwCompatibilityStatus::Unknown:
            return QStringLiteral("unknown");
    }
    return {};
}

ModemFwPackageError::ModemFwPackageError(const QString& message) : std::runtime_error(message.toStdString()) {}

ModemFwTempDir::ModemFwTempDir() = default;
ModemFwTempDir::ModemFwTempDir(std::unique_ptr<QTemporaryDir> dir) : _dir(std::move(dir)) {}
ModemFwTempDir::ModemFwTempDir(ModemFwTempDir&&) noexcept = default;
// Removes the directory held so far before taking over the other one. Without the self test, an
// assignment to itself would delete the directory it should keep.
ModemFwTempDir& ModemFwTempDir::operator=(ModemFwTempDir&& other) noexcept {
    if (this != &other) {
        cleanup();
        _dir = std::move(other._dir);
    }
    return *this;
}
ModemFwTempDir::~ModemFwTempDir() { cleanup(); }

bool ModemFwTempDir::is_valid() const { return _dir && _dir->isValid(); }
QString ModemFwTempDir::path() const { return is_valid() ? _dir->path() : QString(); }
// May be called more than once: reset leaves no directory to remove, and a moved-from object holds
// none either. Paths handed out earlier lead nowhere afterwards.
void ModemFwTempDir::cleanup() {
    if (_dir) _dir->remove();
    _dir.reset();
}

// Modem version first, lowest device firmware version second: modem 1.0.1 needs 1.3.0.
// check_user_fw_compatibility looks for an exact modem version and takes this table when the
// device reports no ceiling of its own, so a release without a row here counts as untested.
const QList<ModemFwMinUserFw> MODEM_FW_MIN_USER_FW_VERSION = {
    {{1, 0, 0}, {1, 0, 0}},
    {{1, 0, 1}, {1, 3, 0}},
};

namespace modem_fw_package {

// large_update_from_1.0.0_to_1.0.1.bin gives from 1.0.0, to 1.0.1 and is_large true. The versions
// stay text here; turning them into numbers is left to _version_tuple.
std::optional<DeltaName> parse_delta_filename(const QString& name) {
    const auto match = delta_re().match(name);
    if (!match.hasMatch()) return std::nullopt;
    DeltaName result{match.captured(1), match.captured(2), large_prefix_re().match(name).hasMatch()};
    logger.debug(QStringLiteral("Parsed delta filename %1 -> from=%2 to=%3 large=%4")
                     .arg(tw::logging::repr(name), result.from_version, result.to_version, py_bool(result.is_large)));
    return result;
}

// Absent when the name does not end in a version and .cbor, which does not rule the file out:
// candidates_from_paths keeps it without a to_version.
std::optional<QString> parse_full_filename(const QString& name) {
    const auto match = full_re().match(name);
    std::optional<QString> version;
    if (match.hasMatch()) version = match.captured(1);
    logger.debug(
        QStringLiteral("Parsed full firmware filename %1 -> version=%2").arg(tw::logging::repr(name), plain(version)));
    return version;
}

// Finds the version anywhere in the text, so v1.0.1 gives {1, 0, 1}. As numbers, 1.10.0 ranks
// above 1.9.0, which a text comparison would get wrong. Absent for missing or empty text, no
// match, or a part too large for 64 bits.
std::optional<VersionTriple> _version_tuple(const std::optional<QString>& version) {
    if (!version || version->isEmpty()) return std::nullopt;
    const auto match = version_search_re().match(*version);
    if (!match.hasMatch()) return std::nullopt;
    const QStringList parts = match.captured(1).split('.');
    VersionTriple triple{};
    for (int i = 0; i < 3; ++i) {
        const auto number = to_number(parts[i]);
        if (!number) return std::nullopt;
        triple[size_t(i)] = *number;
    }
    return triple;
}

// Two unknown versions are not equal: a side that cannot be parsed gives false. This keeps a delta
// from matching a device whose version is not known.
bool versions_equal(const std::optional<QString>& a, const std::optional<QString>& b) {
    const auto ta = _version_tuple(a);
    const auto tb = _version_tuple(b);
    return ta && tb && *ta == *tb;
}

QList<ModemFwCandidate> candidates_from_paths(const QStringList& paths) {
    QList<ModemFwCandidate> candidates;
    for (const QString& path : paths) {
        const QString name = QFileInfo(path).fileName();
        const QString ext = extension_of(name).toLower();
        if (ext == QLatin1String(".bin")) {
            if (const auto delta = parse_delta_filename(name)) {
                candidates << ModemFwCandidate{.type = ModemFwKind::Delta,
                                               .path = path,
                                               .to_version = delta->to_version,
                                               .from_version = delta->from_version,
                                               .is_large = delta->is_large};
            } else {
                logger.debug(QStringLiteral("Ignoring .bin file that is not a recognised delta image: %1")
                                 .arg(tw::logging::repr(name)));
            }
        } else if (ext == QLatin1String(".cbor")) {
            candidates << ModemFwCandidate{
                .type = ModemFwKind::Full, .path = path, .to_version = parse_full_filename(name)};
        } else {
            logger.debug(
                QStringLiteral("Ignoring unrelated file in modem firmware package: %1").arg(tw::logging::repr(name)));
        }
    }
    logger.debug(
        QStringLiteral("Found %1 modem firmware candidate(s): %2").arg(candidates.size()).arg(describe(candidates)));
    return candidates;
}

// Applies the same rules as for a package by passing a list of one, so there is at most one
// candidate; a path ending in .zip yields nothing here.
std::optional<ModemFwCandidate> inspect_single_file(const QString& path) {
    const auto candidates = candidates_from_paths({path});
    if (candidates.isEmpty()) return std::nullopt;
    return candidates.first();
}

ModemFwZipContents inspect_zip(const QString& zip_path, const ModemFwZipLimits& limits) {
    logger.info(QStringLiteral("Inspecting modem firmware zip: %1").arg(zip_path));
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/modem_fw_XXXXXX"));
    if (!dir->isValid())
        throw ModemFwPackageError(QStringLiteral("Cannot create a temporary directory: %1").arg(dir->errorString()));
    // Owned from here on: any failure below removes the directory on the way out.
    ModemFwTempDir owner(std::move(dir));
    const QString directory = owner.path();

    extract_all(zip_path, directory, limits);

    int count = 0;
    QStringList files;
    // Hidden and system entries are asked for, as names from the archive may start with a dot. No
    // order is promised, and the outcome of resolve does not depend on one.
    QDirIterator it(directory, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        ++count;
        const QFileInfo info(path);
        if (info.isFile() && !info.isSymLink()) files << path;
    }
    logger.debug(QStringLiteral("Extracted %1 file(s) from %2 to %3").arg(count).arg(zip_path, directory));
    // The directory moves out with the candidates; if owner stayed behind, it would delete their
    // files on return.
    return {candidates_from_paths(files), std::move(owner)};
}

// Decides in a fixed order: nothing usable, too many full images, too many matching deltas, then
// both kinds, a delta alone, a full image alone, and last a failure. Each step relies on the
// earlier ones, so once matching starts there is at most one full image. Auto puts the choice in
// the second field; Prompt leaves that empty and fills the third and fourth.
ModemFwResolution resolve(const QList<ModemFwCandidate>& candidates, const std::optional<QString>& current_version) {
    using S = ModemFwResolutionStatus;
    QList<ModemFwCandidate> fulls, deltas;
    for (const auto& c : candidates) (c.type == ModemFwKind::Full ? fulls : deltas) << c;
    logger.debug(QStringLiteral("Resolving modem firmware candidates: %1 full, %2 delta, current_version=%3")
                     .arg(fulls.size())
                     .arg(deltas.size())
                     .arg(tw::logging::repr_or_none(current_version)));

    if (fulls.isEmpty() && deltas.isEmpty()) {
        logger.warning(QStringLiteral("No usable modem firmware images found in package"));
        return {S::Failed,
                {},
                {},
                {},
                QStringLiteral("No usable modem firmware image (.cbor or .bin) was found in the selected package.")};
    }
    // Comes before the deltas are looked at, so two full images fail the package even when one
    // delta would fit.
    if (fulls.size() > 1) {
        logger.warning(QStringLiteral("Multiple full firmware images found in package: %1").arg(describe_paths(fulls)));
        return {S::Failed,
                {},
                {},
                {},
                QStringLiteral("Multiple full firmware images were found in the selected package. "
                               "Please select the specific update file manually.")};
    }

    QList<ModemFwCandidate> matching;
    for (const auto& d : deltas)
        if (versions_equal(d.from_version, current_version)) matching << d;
    logger.debug(QStringLiteral("%1 delta(s) match current version %2")
                     .arg(matching.size())
                     .arg(tw::logging::repr_or_none(current_version)));

    if (matching.size() > 1) {
        logger.warning(QStringLiteral("Multiple compatible delta images found for current version %1: %2")
                           .arg(tw::logging::repr_or_none(current_version), describe_paths(matching)));
        return {S::Failed,
                {},
                {},
                {},
                QStringLiteral("Multiple compatible delta update images were found for the current modem "
                               "firmware version. Please select the specific update file manually.")};
    }
    // Both lists hold exactly one image here, so first() is the whole choice.
    if (!fulls.isEmpty() && !matching.isEmpty()) {
        logger.info(QStringLiteral("Prompting user: full (%1) vs delta (%2) both available")
                        .arg(fulls.first().path, matching.first().path));
        return {S::Prompt, {}, fulls.first(), matching.first(), {}};
    }
    if (!matching.isEmpty()) {
        logger.info(QStringLiteral("Auto-selected compatible delta update: %1").arg(matching.first().path));
        return {S::Auto, matching.first(), {}, {}, {}};
    }
    if (!fulls.isEmpty()) {
        QString note;
        // Tests for text, not for a version that parses. With a full image, a delta from 1.0.0 and
        // a current version 1.0.2, the note names 1.0.2; a package without deltas gets no note.
        if (!deltas.isEmpty() && current_version && !current_version->isEmpty())
            note = QStringLiteral(
                       "No delta update is compatible with the current modem firmware version "
                       "(%1); performing a full update instead.")
                       .arg(*current_version);
        else if (!deltas.isEmpty())
            note = QStringLiteral("Current modem firmware version is unknown; performing a full update instead.");
        logger.info(QStringLiteral("Auto-selected full update: %1 (%2)")
                        .arg(fulls.first().path, note.isEmpty() ? QStringLiteral("no note") : note));
        return {S::Auto, fulls.first(), {}, {}, note};
    }
    logger.warning(QStringLiteral("No compatible delta and no full image present for current version %1")
                       .arg(tw::logging::repr_or_none(current_version)));
    return {S::Failed,
            {},
            {},
            {},
            QStringLiteral("No delta update is compatible with the current modem firmware version, and no "
                           "full firmware image was found in the selected package.")};
}

// A ceiling from the device decides alone when there is one, and user_fw_version is then not
// looked at; otherwise the table of minimum versions decides. The last field carries the required
// minimum and is filled just when the table finds the device firmware too old or unknown.
UserFwCompatibilityResult check_user_fw_compatibility(const std::optional<QString>& modem_to_version,
                                                      const std::optional<QString>& user_fw_version,
                                                      const std::optional<VersionTriple>& supported_modem_fw_version) {
    using S = UserFwCompatibilityStatus;
    const auto modem = _version_tuple(modem_to_version);
    if (!modem) {
        logger.debug(QStringLiteral("Modem target version %1 could not be parsed as a release version; "
                                    "skipping user firmware compatibility check")
                         .arg(tw::logging::repr_or_none(modem_to_version)));
        return {S::Unknown, {}, {}};
    }
    // A parsed modem proves that modem_to_version holds a value. The messages show its text as
    // given, not the parsed numbers.
    const QString target = *modem_to_version;

    if (supported_modem_fw_version) {
        const QString ceiling = version_text(*supported_modem_fw_version);
        // The ceiling itself is allowed: with 1.0.1 reported, modem 1.0.1 passes and 1.0.2 is
        // refused.
        if (*modem <= *supported_modem_fw_version) {
            logger.debug(QStringLiteral("Modem firmware v%1 is within the device-reported supported ceiling v%2")
                             .arg(target, ceiling));
            return {S::Ok, {}, {}};
        }
        logger.warning(QStringLiteral("Modem firmware v%1 exceeds the max modem firmware v%2 supported by the "
                                      "connected device firmware")
                           .arg(target, ceiling));
        return {S::Incompatible,
                QStringLiteral("Modem firmware v%1 is newer than what the connected TrailWren device firmware "
                               "supports (v%2 or earlier). Please update the device firmware first, then retry "
                               "the modem firmware update.")
                    .arg(target, ceiling),
                {}};
    }

    // Matches the exact version, not the nearest row, so 1.0.2 is untested although 1.0.1 is
    // listed.
    const auto entry = std::find_if(MODEM_FW_MIN_USER_FW_VERSION.begin(), MODEM_FW_MIN_USER_FW_VERSION.end(),
                                    [&](const ModemFwMinUserFw& e) { return e.modem == *modem; });
    if (entry == MODEM_FW_MIN_USER_FW_VERSION.end()) {
        logger.warning(QStringLiteral("Modem firmware version %1 has no catalogued minimum required device "
                                      "firmware version; treating as untested pairing")
                           .arg(tw::logging::repr_or_none(modem_to_version)));
        return {S::Untested,
                QStringLiteral("Modem firmware v%1 has not been tested with this TrailWren application "
                               "firmware. Continue anyway?")
                    .arg(target),
                {}};
    }

    const QString minimum = version_text(entry->min_user_fw);
    const auto user = _version_tuple(user_fw_version);
    logger.debug(
        QStringLiteral("Checking modem firmware compatibility: modem_to_version=%1 requires device fw "
                       ">= %2, current user_fw_version=%3")
            .arg(tw::logging::repr_or_none(modem_to_version), minimum, tw::logging::repr_or_none(user_fw_version)));
    // An unknown device version counts as too old. For modem 1.0.1, device firmware 1.2.9 is
    // refused and 1.3.0 passes.
    if (!user || *user < entry->min_user_fw) {
        const QString current = user_fw_version && !user_fw_version->isEmpty() ? QStringLiteral("v") + *user_fw_version
                                                                               : QStringLiteral("unknown");
        logger.warning(QStringLiteral("User firmware %1 does not meet the minimum v%2 required for modem firmware v%3")
                           .arg(tw::logging::repr_or_none(user_fw_version), minimum, target));
        return {S::Incompatible,
                QStringLiteral("Modem firmware v%1 requires TrailWren device firmware v%2 or later. Current "
                               "device firmware is %3. Please update the device firmware first, then retry "
                               "the modem firmware update.")
                    .arg(target, minimum, current),
                minimum};
    }
    return {S::Ok, {}, {}};
}

}  // namespace modem_fw_package
