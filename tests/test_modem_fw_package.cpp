// Modem firmware images: file-name rules, versions, the choice among candidates, and unpacking
// packages, hostile ones included.

#include "device/files/modem_fw_package.h"
#include "support/log_capture.h"
#include "support/logging.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <zip.h>

using namespace modem_fw_package;
using OptText = std::optional<QString>;
// QTest stores data columns as metatypes, so the optional text and the status enum must be
// declared before addColumn and QFETCH can carry them.
Q_DECLARE_METATYPE(OptText)
Q_DECLARE_METATYPE(ModemFwResolutionStatus)

namespace {

// Typed as OptText rather than used as a bare std::nullopt, because a data row accepts only values
// whose type is exactly that of the column.
const OptText none = std::nullopt;

// One archive member to be written. The defaults let a plain file be given as just a name and its
// data; a folder sets the third value and a link the fourth.
struct Member {
    QByteArray name;
    QByteArray data;
    // Takes precedence over the other fields: write_zip adds a folder entry and never looks at
    // data or symlink.
    bool directory = false;
    // For a link, data holds the path the link points to, since a zip archive stores the target as
    // the member's content.
    bool symlink = false;
};

// Writes a zip archive with libzip; names go in exactly as given, hostile ones included.
void write_zip(const QString& path, const QList<Member>& members) {
    // Any QVERIFY that fails below leaves only this helper, not the test that called it. Callers
    // that depend on the archive therefore check QTest::currentTestFailed() afterwards.
    // ZIP_TRUNCATE discards an archive already at the path instead of adding to it.
    int code = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    QVERIFY(archive);
    for (const Member& m : members) {
        if (m.directory) {
            QVERIFY(zip_dir_add(archive, m.name.constData(), ZIP_FL_ENC_UTF_8) >= 0);
            continue;
        }
        // The final 0 leaves the buffer with the caller, and libzip reads it only when the archive
        // is closed. The members list must therefore outlive zip_close, which it does because it
        // is held by reference for the whole call.
        zip_source_t* source = zip_source_buffer(archive, m.data.constData(), zip_uint64_t(m.data.size()), 0);
        QVERIFY(source);
        // Without an overwrite flag libzip refuses a name already in the archive and returns a
        // negative index, so this helper cannot produce duplicate names by itself.
        const zip_int64_t index = zip_file_add(archive, m.name.constData(), source, ZIP_FL_ENC_UTF_8);
        QVERIFY(index >= 0);
        // The file type sits in the upper 16 bits of the external attributes and counts as a Unix
        // mode only when the Unix system is named with it. Without this the member would be an
        // ordinary file.
        if (m.symlink)
            QVERIFY(zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, 0120777u << 16) ==
                    0);
    }
    // The archive is compressed and written to disk here, so this is also where a failure to read
    // the sources or write the file shows up.
    QVERIFY(zip_close(archive) == 0);
}

// Lists all that lies below a folder, at any depth, as sorted relative paths. Hidden and system
// entries are included so that leftovers cannot go unnoticed, and sorting is needed because the
// iterator promises no order.
QStringList entries_under(const QString& dir) {
    QStringList found;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) found << QDir(dir).relativeFilePath(it.next());
    found.sort();
    return found;
}

// Reduces candidates to sorted file names, for packages whose extraction order should not matter.
// Sorting goes by character code, so names starting with "MFW" come before those starting with
// "mfw".
QStringList names_of(const QList<ModemFwCandidate>& candidates) {
    QStringList names;
    for (const auto& c : candidates) names << QFileInfo(c.path).fileName();
    names.sort();
    return names;
}

// Builds the expected value for a full image. The source version is absent because a full image
// does not depend on what is installed; the target may be absent too, as file names without a
// version are accepted.
ModemFwCandidate full(const QString& path, OptText to = none) {
    return {.type = ModemFwKind::Full, .path = path, .to_version = to, .from_version = none, .is_large = false};
}
// Builds the expected value for a delta image, where both versions are required, unlike in full().
ModemFwCandidate delta(const QString& path, const QString& from, const QString& to, bool large = false) {
    return {.type = ModemFwKind::Delta, .path = path, .to_version = to, .from_version = from, .is_large = large};
}

}  // namespace

// Archives are written to one temporary folder while unpacking is steered into another. The tests
// can then check that the second is empty again after success, failure or release of a handle,
// without the archives getting in the way.
class TestModemFwPackage : public QObject {
    Q_OBJECT

    QTemporaryDir _work;    // archives written by the tests
    QTemporaryDir _system;  // stands in for the system's temporary location
    QString _tmp;           // _system/tmp, what QDir::tempPath() reports
    LogCapture _log;

    // Only composes a path; nothing is created. The "missing" case relies on this to name a file
    // that does not exist.
    QString zip_path(const QString& name) const { return _work.filePath(name); }

private slots:
    // Runs once, before all tests. TMPDIR has to be set before the first package is unpacked, and
    // the last check proves that Qt follows it; otherwise the later checks for leftovers would
    // watch a folder nobody uses.
    void initTestCase() {
        QVERIFY(_work.isValid() && _system.isValid());
        _tmp = _system.filePath(QStringLiteral("tmp"));
        QVERIFY(QDir().mkpath(_tmp));
        qputenv("TMPDIR", QFile::encodeName(_tmp));
        QCOMPARE(QDir::tempPath(), QDir(_tmp).canonicalPath());
    }
    // Runs before every test function and every data row, so checks on the first or last log line
    // see only what the current row produced.
    void init() { _log.clear(); }

    // Rows with recognised set to false carry empty versions merely to fill the columns; the test
    // returns before fetching them. Together the rows require a match that ignores case, ends at
    // the extension and has three numeric parts on both sides.
    void delta_names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("recognised");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("large");
        QTest::newRow("plain") << "mfw_nrf9151-ntn_update_from_1.0.0_to_1.0.1.bin" << true << "1.0.0"
                               << "1.0.1" << false;
        // Differs from the row above only by "large_" before "update", which must set the flag and
        // leave both versions unchanged.
        QTest::newRow("large") << "mfw_nrf9151-ntn_large_update_from_1.0.0_to_1.0.1.bin" << true << "1.0.0"
                               << "1.0.1" << true;
        QTest::newRow("upper case") << "MFW_NRF9151-NTN_LARGE_UPDATE_FROM_1.0.0_TO_1.0.1.BIN" << true << "1.0.0"
                                    << "1.0.1" << true;
        QTest::newRow("multi-digit") << "update_from_10.20.300_to_11.0.0.bin" << true << "10.20.300"
                                     << "11.0.0" << false;
        // A suffix on either version rejects the whole name; it is not cut off to give 1.0.1.
        QTest::newRow("suffixed target") << "mfw_update_from_1.0.0_to_1.0.1-TEST.bin" << false << ""
                                         << "" << false;
        QTest::newRow("suffixed source") << "mfw_update_from_1.0.0-rc1_to_1.0.1.bin" << false << ""
                                         << "" << false;
        QTest::newRow("not at the end") << "update_from_1.0.0_to_1.0.1.bin.sig" << false << ""
                                        << "" << false;
        // In many regular expressions an end anchor also matches just before a final line break.
        // This row fails if the pattern has such an anchor.
        QTest::newRow("line break after") << "update_from_1.0.0_to_1.0.1.bin\n"
                                          << false << ""
                                          << "" << false;
        QTest::newRow("two-part version") << "update_from_1.0_to_1.0.1.bin" << false << ""
                                          << "" << false;
        QTest::newRow("full image") << "mfw_nrf9151-ntn_1.0.1.cbor" << false << ""
                                    << "" << false;
    }
    void delta_names() {
        QFETCH(QString, name);
        QFETCH(bool, recognised);
        const auto parsed = parse_delta_filename(name);
        QCOMPARE(parsed.has_value(), recognised);
        // An unrecognised name has no versions to compare, and dereferencing the empty result
        // below would be undefined behaviour.
        if (!parsed) return;
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, large);
        QCOMPARE(parsed->from_version, from);
        QCOMPARE(parsed->to_version, to);
        QCOMPARE(parsed->is_large, large);
    }

    // A version counts only when an underscore stands directly before it and the extension
    // directly after it. Absent means that no version was read, not that the file is no full
    // image: "plain.CBOR" is accepted as a candidate further down.
    void full_names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<OptText>("version");
        QTest::newRow("plain") << "mfw_nrf9151-ntn_1.0.1.cbor" << OptText("1.0.1");
        QTest::newRow("upper case") << "MFW_NRF9151_2.0.10.CBOR" << OptText("2.0.10");
        QTest::newRow("no version") << "mfw_nrf9151.cbor" << none;
        QTest::newRow("no underscore before") << "mfw-1.0.1.cbor" << none;
        QTest::newRow("suffix") << "mfw_1.0.1-rc1.cbor" << none;
        QTest::newRow("not at the end") << "mfw_1.0.1.cbor.txt" << none;
    }
    void full_names() {
        QFETCH(QString, name);
        QFETCH(OptText, version);
        QCOMPARE(parse_full_filename(name), version);
    }

    // Unlike the file-name parsers, this one searches for a version anywhere in a text, such as
    // one reported by a device, so prefixes and trailing words are allowed.
    void version_tuple_data() {
        QTest::addColumn<OptText>("text");
        QTest::addColumn<bool>("found");
        QTest::addColumn<quint64>("major");
        QTest::addColumn<quint64>("minor");
        QTest::addColumn<quint64>("patch");
        QTest::newRow("plain") << OptText("1.0.1") << true << 1ull << 0ull << 1ull;
        QTest::newRow("v prefix") << OptText("v1.0.1") << true << 1ull << 0ull << 1ull;
        QTest::newRow("product prefix") << OptText("nrf9151-ntn_1.0.1") << true << 1ull << 0ull << 1ull;
        // Parts are read as whole decimal numbers: the middle one is 10, not 1 followed by a stray
        // 0. The blank after the 3 ends the version cleanly.
        QTest::newRow("device text") << OptText("mfw_nrf9151_2.10.3 build") << true << 2ull << 10ull << 3ull;
        // Rejected because the last part is the single digit 0, which leaves no shorter number to
        // fall back on when the suffix rules out the match.
        QTest::newRow("rc suffix") << OptText("1.0.0-rc1") << false << 0ull << 0ull << 0ull;
        QTest::newRow("build suffix") << OptText("2.0.0+build") << false << 0ull << 0ull << 0ull;
        // The engine gives back a digit to get past the suffix: 1.0.1 followed by "2-".
        QTest::newRow("backtracked") << OptText("1.0.12-rc1") << true << 1ull << 0ull << 1ull;
        // 1.2.3 is not accepted because another dot follows it, so the search moves on and finds
        // 2.3.4 at the end of the text.
        QTest::newRow("four parts") << OptText("1.2.3.4") << true << 2ull << 3ull << 4ull;
        // A hyphen alone does not make a suffix: with a blank after it, 1.2.3 still stands.
        QTest::newRow("hyphen then blank") << OptText("1.2.3- x") << true << 1ull << 2ull << 3ull;
        // The largest value an unsigned 64-bit part can hold, 2^64 - 1. The next row is one higher
        // and must give no version at all rather than wrap round to 0.
        QTest::newRow("64-bit part") << OptText("18446744073709551615.0.0") << true << 18446744073709551615ull << 0ull
                                     << 0ull;
        QTest::newRow("part beyond 64 bits") << OptText("18446744073709551616.0.0") << false << 0ull << 0ull << 0ull;
        QTest::newRow("two parts") << OptText("1.2") << false << 0ull << 0ull << 0ull;
        QTest::newRow("empty") << OptText("") << false << 0ull << 0ull << 0ull;
        QTest::newRow("absent") << none << false << 0ull << 0ull << 0ull;
    }
    void version_tuple() {
        QFETCH(OptText, text);
        QFETCH(bool, found);
        const auto triple = _version_tuple(text);
        QCOMPARE(triple.has_value(), found);
        if (!found) return;
        QFETCH(quint64, major);
        QFETCH(quint64, minor);
        QFETCH(quint64, patch);
        // The extra parentheses are needed: the preprocessor does not treat braces as grouping and
        // would split the initialiser at its commas into further macro arguments.
        QCOMPARE(*triple, (VersionTriple{major, minor, patch}));
    }

    // Equality is decided on the parsed numbers, not on the text, so a prefix or a leading zero
    // makes no difference. A side without a version equals nothing, not even the same text, which
    // keeps two unknown versions from passing as a match.
    void versions_equal_data() {
        QTest::addColumn<OptText>("a");
        QTest::addColumn<OptText>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("same") << OptText("1.2.3") << OptText("1.2.3") << true;
        QTest::newRow("prefixed") << OptText("v1.2.3") << OptText("1.2.3") << true;
        QTest::newRow("leading zero") << OptText("1.02.3") << OptText("1.2.3") << true;
        QTest::newRow("patch differs") << OptText("1.2.3") << OptText("1.2.4") << false;
        QTest::newRow("both absent") << none << none << false;
        QTest::newRow("both empty") << OptText("") << OptText("") << false;
        QTest::newRow("one absent") << OptText("1.2.3") << none << false;
        // The texts are identical, yet neither holds a version, so the answer is still false.
        QTest::newRow("no version on both") << OptText("N/A") << OptText("N/A") << false;
    }
    void versions_equal() {
        QFETCH(OptText, a);
        QFETCH(OptText, b);
        QFETCH(bool, equal);
        // The namespace is spelled out because this slot has the same name and would hide the
        // function under test. The swapped call below checks that the order of arguments does not
        // matter.
        QCOMPARE(modem_fw_package::versions_equal(a, b), equal);
        QCOMPARE(modem_fw_package::versions_equal(b, a), equal);
    }

    // The paths do not exist on disk, so the outcome rests on the names alone. Folder parts are
    // ignored when matching but kept in the resulting path.
    void candidates_keep_order_and_skip_unrelated() {
        const QStringList paths = {
            "/p/sub/mfw_nrf9151_update_from_1.0.0_to_1.0.1.bin",
            "/p/README.txt",
            "/p/mfw_nrf9151_1.0.1.cbor",
            "/p/other.bin",
            "/p/MFW_LARGE_UPDATE_FROM_0.9.0_TO_1.0.1.BIN",
            "/p/mfw_update_from_1.0.0_to_1.0.1-TEST.bin",
            "/p/plain.CBOR",
            "/p/.cbor",
            "/p/mfw_1.0.1.cbor.sig",
        };
        // Four of the nine paths remain, in input order. "plain.CBOR" stays as a full image
        // without a version, while the bare ".cbor", the suffixed delta and the signature file are
        // dropped.
        const QList<ModemFwCandidate> expected = {
            delta("/p/sub/mfw_nrf9151_update_from_1.0.0_to_1.0.1.bin", "1.0.0", "1.0.1"),
            full("/p/mfw_nrf9151_1.0.1.cbor", QString("1.0.1")),
            delta("/p/MFW_LARGE_UPDATE_FROM_0.9.0_TO_1.0.1.BIN", "0.9.0", "1.0.1", true),
            full("/p/plain.CBOR"),
        };
        QCOMPARE(candidates_from_paths(paths), expected);
        // A rejected .bin file gets a message of its own, different from the one for unrelated
        // files, so the log tells a misnamed delta from a mere note.
        QVERIFY(_log.contains(
            "DEBUG:modem_fw_package:Ignoring .bin file that is not a recognised delta image: 'other.bin'"));
        QVERIFY(
            _log.contains("DEBUG:modem_fw_package:Ignoring unrelated file in modem firmware package: 'README.txt'"));
        QVERIFY(
            _log.contains("DEBUG:modem_fw_package:Parsed delta filename 'MFW_LARGE_UPDATE_FROM_0.9.0_TO_1.0.1.BIN' -> "
                          "from=0.9.0 to=1.0.1 large=True"));
        QVERIFY(_log.contains("DEBUG:modem_fw_package:Parsed full firmware filename 'plain.CBOR' -> version=None"));
        // The summary is written after the line for each file. Only its start is compared, which
        // leaves the printed form of the candidates free to change.
        QVERIFY(_log.lines().last().startsWith(
            "DEBUG:modem_fw_package:Found 4 modem firmware candidate(s): [ModemFwCandidate("));
    }

    // Applies the same name rules to one file chosen directly. A .bin file whose name is not a
    // delta name gives nothing, since its source version would be unknown.
    void single_file() {
        QCOMPARE(inspect_single_file("/x/mfw_nrf9151_1.0.1.cbor"), full("/x/mfw_nrf9151_1.0.1.cbor", QString("1.0.1")));
        QCOMPARE(inspect_single_file("/x/update_from_1.0.0_to_1.0.1.bin"),
                 delta("/x/update_from_1.0.0_to_1.0.1.bin", "1.0.0", "1.0.1"));
        QCOMPARE(inspect_single_file("/x/firmware.bin"), std::nullopt);
        QCOMPARE(inspect_single_file("/x/firmware.hex"), std::nullopt);
    }

    // The rows fix the order of decisions: no candidates fails, more than one full image fails,
    // then deltas are filtered by the current version. More than one match fails, one match beside
    // a full image prompts, and a single remaining choice is taken automatically.
    void resolution_data() {
        QTest::addColumn<QList<ModemFwCandidate>>("candidates");
        QTest::addColumn<OptText>("current");
        QTest::addColumn<ModemFwResolutionStatus>("status");
        QTest::addColumn<QString>("chosen");  // AUTO: the candidate; PROMPT: "full|delta"
        QTest::addColumn<QString>("message");

        const auto F = full("/p/mfw_nrf9151-ntn_1.0.1.cbor", QString("1.0.1"));
        const auto F2 = full("/p/other_1.0.2.cbor", QString("1.0.2"));
        const auto D = delta("/p/mfw_nrf9151-ntn_update_from_1.0.0_to_1.0.1.bin", "1.0.0", "1.0.1");
        const auto D_LARGE = delta("/p/mfw_large_update_from_1.0.0_to_1.0.1.bin", "1.0.0", "1.0.1", true);
        // Starts from the same version as D but leads to another target, so both match a device on
        // 1.0.0 and the choice becomes ambiguous.
        const auto D2 = delta("/p/update_from_1.0.0_to_1.0.2.bin", "1.0.0", "1.0.2");
        const auto D_OLD = delta("/p/update_from_0.8.0_to_1.0.1.bin", "0.8.0", "1.0.1");
        const QString no_image = "No usable modem firmware image (.cbor or .bin) was found in the selected package.";
        const QString multi_full =
            "Multiple full firmware images were found in the selected package. Please select the specific update file "
            "manually.";
        const QString multi_delta =
            "Multiple compatible delta update images were found for the current modem firmware version. Please select "
            "the specific update file manually.";
        const QString nothing =
            "No delta update is compatible with the current modem firmware version, and no full firmware image was "
            "found in the selected package.";
        const QString unknown = "Current modem firmware version is unknown; performing a full update instead.";
        using S = ModemFwResolutionStatus;
        using L = QList<ModemFwCandidate>;

        // With no delta in the package nothing is being passed over, so the message stays empty,
        // even in the next row where the version is unknown.
        QTest::newRow("only full") << L{F} << OptText("0.1.0") << S::Auto << F.path << "";
        QTest::newRow("only full, no version") << L{F} << none << S::Auto << F.path << "";
        QTest::newRow("full and matching delta")
            << L{F, D} << OptText("mfw_nrf9151-ntn_1.0.0") << S::Prompt << F.path + "|" + D.path << "";
        // The same pair in reverse order: the result must depend on the kinds of the candidates,
        // not on their positions.
        QTest::newRow("delta first in the list")
            << L{D, F} << OptText("1.0.0") << S::Prompt << F.path + "|" + D.path << "";
        QTest::newRow("full, delta from another version")
            << L{F, D} << OptText("mfw 0.9.0") << S::Auto << F.path
            << "No delta update is compatible with the current modem firmware version (mfw 0.9.0); performing a full "
               "update instead.";
        QTest::newRow("full, delta, version absent") << L{F, D} << none << S::Auto << F.path << unknown;
        // An empty text is treated like an absent version and gets the "unknown" note, not the one
        // that quotes the version.
        QTest::newRow("full, delta, version empty") << L{F, D} << OptText("") << S::Auto << F.path << unknown;
        // A text that holds no release version is still named in the note.
        QTest::newRow("full, delta, version unparsable")
            << L{F, D} << OptText("garbage") << S::Auto << F.path
            << "No delta update is compatible with the current modem firmware version (garbage); performing a full "
               "update instead.";
        QTest::newRow("matching delta alone") << L{D} << OptText("1.0.0") << S::Auto << D.path << "";
        QTest::newRow("large delta alone") << L{D_LARGE} << OptText("1.0.0") << S::Auto << D_LARGE.path << "";
        // D_OLD starts from 0.8.0 and is filtered out before matches are counted, so one delta is
        // left and no ambiguity is reported.
        QTest::newRow("non-matching deltas ignored") << L{D_OLD, D} << OptText("1.0.0") << S::Auto << D.path << "";
        QTest::newRow("only deltas, none matching") << L{D, D2} << OptText("0.9.0") << S::Failed << "" << nothing;
        // Without a full image to fall back on, an unknown version ends in the same failure text
        // as a version that does not match.
        QTest::newRow("only deltas, version absent") << L{D} << none << S::Failed << "" << nothing;
        QTest::newRow("empty") << L{} << OptText("1.0.0") << S::Failed << "" << no_image;
        // The count of full images is checked first: F and F2 end the matter even though D alone
        // would fit 1.0.0.
        QTest::newRow("two fulls beat a matching delta")
            << L{F, D, F2} << OptText("1.0.0") << S::Failed << "" << multi_full;
        QTest::newRow("two matching deltas") << L{D, D2} << OptText("1.0.0") << S::Failed << "" << multi_delta;
        // The full image does not rescue the ambiguity: D and D2 both fit 1.0.0, so the user is
        // asked to pick a file by hand.
        QTest::newRow("two matching deltas and a full")
            << L{F, D, D2} << OptText("1.0.0") << S::Failed << "" << multi_delta;
        QTest::newRow("full without version") << L{full("/p/mfw.cbor")} << OptText("1.0.0") << S::Auto << "/p/mfw.cbor"
                                              << "";
    }
    void resolution() {
        QFETCH(QList<ModemFwCandidate>, candidates);
        QFETCH(OptText, current);
        QFETCH(ModemFwResolutionStatus, status);
        QFETCH(QString, chosen);
        QFETCH(QString, message);
        const ModemFwResolution r = resolve(candidates, current);
        // Compared as texts, so that a mismatch shows the names of the statuses in the test
        // output.
        QCOMPARE(to_string(r.status), to_string(status));
        QCOMPARE(r.message, message);
        // Each status allows one set of fields: Auto the candidate, Prompt the two prompt images,
        // Failed none. The branches also check that the other fields are empty, so a caller can
        // rely on the status alone.
        switch (status) {
            case ModemFwResolutionStatus::Auto:
                // Must come before the next line: QVERIFY leaves the function on failure, so an
                // empty optional is never dereferenced.
                QVERIFY(r.candidate);
                QCOMPARE(r.candidate->path, chosen);
                QVERIFY(!r.prompt_full && !r.prompt_delta);
                break;
            case ModemFwResolutionStatus::Prompt:
                QVERIFY(r.prompt_full && r.prompt_delta && !r.candidate);
                QCOMPARE(r.prompt_full->type, ModemFwKind::Full);
                QCOMPARE(r.prompt_delta->type, ModemFwKind::Delta);
                QCOMPARE(r.prompt_full->path + "|" + r.prompt_delta->path, chosen);
                break;
            case ModemFwResolutionStatus::Failed:
                QVERIFY(!r.candidate && !r.prompt_full && !r.prompt_delta);
                break;
        }
    }

    // Several resolutions run in one test, so the log is cleared between them; init() does that
    // only before the test starts. An absent version is printed as None, without quotes.
    void resolution_log_lines() {
        const auto F = full("/p/a_1.0.1.cbor", QString("1.0.1"));
        const auto D = delta("/p/update_from_1.0.0_to_1.0.1.bin", "1.0.0", "1.0.1");
        resolve({F, D}, none);
        QCOMPARE(_log.lines().first(),
                 "DEBUG:modem_fw_package:Resolving modem firmware candidates: 1 full, 1 delta, current_version=None");
        QVERIFY(_log.contains("DEBUG:modem_fw_package:0 delta(s) match current version None"));
        QCOMPARE(_log.lines().last(),
                 "INFO:modem_fw_package:Auto-selected full update: /p/a_1.0.1.cbor "
                 "(Current modem firmware version is unknown; performing a full update instead.)");
        _log.clear();
        resolve({F}, QString("1.0.0"));
        QCOMPARE(_log.lines().last(), "INFO:modem_fw_package:Auto-selected full update: /p/a_1.0.1.cbor (no note)");
        _log.clear();
        // The same delta given twice counts as two matches: resolve() does not merge duplicates,
        // and the warning lists both paths.
        resolve({D, D}, QString("1.0.0"));
        QCOMPARE(_log.lines().last(),
                 "WARNING:modem_fw_package:Multiple compatible delta images found for current version '1.0.0': "
                 "['/p/update_from_1.0.0_to_1.0.1.bin', '/p/update_from_1.0.0_to_1.0.1.bin']");
        _log.clear();
        resolve({F, D}, QString("1.0.0"));
        QCOMPARE(_log.lines().last(),
                 "INFO:modem_fw_package:Prompting user: full (/p/a_1.0.1.cbor) vs delta "
                 "(/p/update_from_1.0.0_to_1.0.1.bin) both available");
    }

    void zip_with_subfolders() {
        const QString path = zip_path("package.zip");
        // Only "deltas/" has a folder entry. "deltas/nested" and "docs" appear merely as parts of
        // file names, so unpacking has to create them itself.
        write_zip(path, {{"mfw_nrf9151-ntn_1.0.1.cbor", "full image"},
                         {"deltas/", {}, true},
                         {"deltas/mfw_nrf9151-ntn_update_from_1.0.0_to_1.0.1.bin", "delta image"},
                         {"deltas/nested/MFW_UPDATE_FROM_0.9.0_TO_1.0.1.BIN", "old delta"},
                         {"docs/README.txt", "read me"},
                         {"mfw_nrf9151-ntn_1.0.1.cbor.sig", "signature"}});
        if (QTest::currentTestFailed()) return;

        ModemFwZipContents contents = inspect_zip(path);
        QVERIFY(contents.temp_dir.is_valid());
        const QString dir = contents.temp_dir.path();
        QVERIFY(QFileInfo(dir).fileName().startsWith("modem_fw_"));
        // The new folder lies directly in the temporary location, not in a deeper one. The
        // canonical path is used because the location may be reached through a symbolic link.
        QCOMPARE(QFileInfo(dir).absolutePath(), QDir(_tmp).canonicalPath());
        QCOMPARE(names_of(contents.candidates),
                 QStringList({"MFW_UPDATE_FROM_0.9.0_TO_1.0.1.BIN", "mfw_nrf9151-ntn_1.0.1.cbor",
                              "mfw_nrf9151-ntn_update_from_1.0.0_to_1.0.1.bin"}));
        // Candidates point to the unpacked files, so their paths are usable only while the handle
        // keeps the directory alive.
        for (const auto& c : contents.candidates) {
            QVERIFY2(c.path.startsWith(dir + '/'), qPrintable(c.path));
            QVERIFY(QFile::exists(c.path));
        }
        QFile delta_file(dir + "/deltas/mfw_nrf9151-ntn_update_from_1.0.0_to_1.0.1.bin");
        QVERIFY(delta_file.open(QIODevice::ReadOnly));
        QCOMPARE(delta_file.readAll(), QByteArray("delta image"));
        // Files and folders: 4 files + deltas, deltas/nested, docs.
        QVERIFY(
            _log.contains(QStringLiteral("DEBUG:modem_fw_package:Extracted 8 file(s) from %1 to %2").arg(path, dir)));
        QCOMPARE(_log.lines().first(), "INFO:modem_fw_package:Inspecting modem firmware zip: " + path);

        // Of the two deltas only the one from 1.0.0 fits, and there is one full image, hence the
        // prompt.
        const auto r = resolve(contents.candidates, QString("1.0.0"));
        QCOMPARE(r.status, ModemFwResolutionStatus::Prompt);

        // The handle owns the directory: moving keeps it, cleanup removes it, twice is harmless.
        ModemFwTempDir moved = std::move(contents.temp_dir);
        // The moved-from handle is examined on purpose: it must have given up the directory, or
        // its destructor would delete what the new owner still uses.
        QVERIFY(!contents.temp_dir.is_valid());
        QVERIFY(QFileInfo::exists(dir));
        moved.cleanup();
        QVERIFY(!QFileInfo::exists(dir));
        moved.cleanup();
        QVERIFY(entries_under(_tmp).isEmpty());
    }

    // A package as the common zip tool writes it (folder entries, Unix extra fields).
    void fixture_package_data() {
        QTest::addColumn<OptText>("current");
        QTest::addColumn<ModemFwResolutionStatus>("status");
        QTest::addColumn<QString>("chosen");
        // A prompt sets no single candidate, so the chosen column stays empty and is not compared.
        QTest::newRow("from 1.0.0") << OptText("mfw_nrf9151-ntn_1.0.0") << ModemFwResolutionStatus::Prompt << "";
        QTest::newRow("from 0.9.0") << OptText("0.9.0") << ModemFwResolutionStatus::Auto
                                    << "mfw_nrf9151-ntn_1.0.1.cbor";
    }
    void fixture_package() {
        QFETCH(OptText, current);
        QFETCH(ModemFwResolutionStatus, status);
        QFETCH(QString, chosen);
        // TW_FIXTURES_DIR has to be a string literal supplied by the build, since it is joined
        // with the rest of the path at compile time.
        const QString package = QStringLiteral(TW_FIXTURES_DIR "/modem/mfw_nrf9151-ntn_1.0.1.zip");
        auto contents = inspect_zip(package);
        // The "-TEST" delta and the notes are left out.
        QCOMPARE(names_of(contents.candidates),
                 QStringList({"mfw_nrf9151-ntn_1.0.1.cbor", "mfw_nrf9151-ntn_update_from_1.0.0_to_1.0.1.bin"}));
        const auto r = resolve(contents.candidates, current);
        QCOMPARE(r.status, status);
        // Applies to the 0.9.0 row, where the delta from 1.0.0 does not fit and the full image is
        // taken.
        if (r.candidate) QCOMPARE(QFileInfo(r.candidate->path).fileName(), chosen);
        if (r.prompt_delta) {
            QFile f(r.prompt_delta->path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("delta image placeholder\n"));
        }
        // Filtering and counting, rather than a plain search, also proves that the package was
        // unpacked once and not repeatedly.
        QCOMPARE(_log.lines().filter("Extracted 6 file(s)").size(), 1);
    }

    void zip_handle_released_removes_directory() {
        const QString path = zip_path("small.zip");
        write_zip(path, {{"a_1.0.0.cbor", "x"}});
        QString dir;
        {
            auto contents = inspect_zip(path);
            // Kept as text because contents gives up the directory below and can no longer be
            // asked for its path.
            dir = contents.temp_dir.path();
            QVERIFY(QFileInfo::exists(dir));
            // Assigning a new package's handle releases the old directory.
            ModemFwTempDir holder = inspect_zip(path).temp_dir;
            // Read before the assignment, which replaces the path held by holder.
            const QString second = holder.path();
            // Two things happen here: the directory holder had until now is deleted, and the one
            // from contents passes to it undamaged. The two checks below cover one each.
            holder = std::move(contents.temp_dir);
            QVERIFY(!QFileInfo::exists(second));
            QVERIFY(QFileInfo::exists(dir));
        }
        // The block has ended and holder with it, so its destructor alone, without a call to
        // cleanup(), must have removed the directory.
        QVERIFY(!QFileInfo::exists(dir));
        QVERIFY(entries_under(_tmp).isEmpty());
    }

    // Member paths never leave the directory: what would escape lands inside it instead.
    void zip_paths_stay_inside() {
        const QString path = zip_path("slip.zip");
        // Each name tries another way out: leading parent steps, an absolute path, a drive letter
        // with backslashes, and parent steps after a real folder. The last one is harmless and
        // shows that single dots simply vanish.
        write_zip(path, {{"../../escaped_update_from_1.0.0_to_1.0.1.bin", "slip"},
                         {"/abs/root_1.0.1.cbor", "absolute"},
                         {"C:\\windows\\drive_1.0.2.cbor", "drive"},
                         {"ok/../../../dots_1.0.3.cbor", "dots"},
                         {"./here/./x.txt", "dot"}});
        if (QTest::currentTestFailed()) return;
        // Taken before unpacking, as the basis for comparison. The archive does not appear in it
        // because it lies in the other temporary folder.
        const QStringList outside_before = entries_under(_system.path());

        auto contents = inspect_zip(path);
        const QString dir = contents.temp_dir.path();
        const QString rel_dir = QDir(_tmp).relativeFilePath(dir);
        // Parent steps are dropped, not resolved: "ok/../../../dots_1.0.3.cbor" becomes
        // "ok/dots_1.0.3.cbor", whereas resolving it would have taken "ok" away as well. The drive
        // letter disappears and backslashes count as separators.
        QCOMPARE(entries_under(dir),
                 QStringList({"abs", "abs/root_1.0.1.cbor", "escaped_update_from_1.0.0_to_1.0.1.bin", "here",
                              "here/x.txt", "ok", "ok/dots_1.0.3.cbor", "windows", "windows/drive_1.0.2.cbor"}));
        // Nothing appeared beside the directory or above the temporary location.
        QStringList outside_after = entries_under(_system.path());
        // The unpacked directory itself is expected, so it and its contents are taken out before
        // comparing; whatever else is new makes the lists differ.
        outside_after.removeIf([&](const QString& e) { return e.startsWith("tmp/" + rel_dir); });
        QCOMPARE(outside_after, outside_before);
        // The delta and the three .cbor files remain candidates under their new paths; x.txt is
        // the fifth member and is ignored.
        QCOMPARE(contents.candidates.size(), 4);
    }

    // The kind selects how the archive is built and also names its file. The second column is a
    // part of the message, enough to prove that the archive failed for the intended reason and not
    // for some other one.
    void hostile_archives_fail_and_leave_nothing_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error_part");
        QTest::newRow("not a zip") << "text"
                                   << "as a zip archive";
        // No branch of the test handles this kind, so no file is written and opening it has to
        // fail.
        QTest::newRow("missing file") << "missing"
                                      << "as a zip archive";
        QTest::newRow("truncated") << "truncated"
                                   << "as a zip archive";
        QTest::newRow("symbolic link") << "symlink"
                                       << "symbolic link";
        QTest::newRow("over the size limit") << "bomb"
                                             << "allowed size";
        QTest::newRow("inflates past its declared size") << "lying"
                                                         << "declared size";
        QTest::newRow("corrupt data") << "corrupt"
                                      << "Cannot read archive member";
        QTest::newRow("two members of the same name") << "duplicate"
                                                      << "it holds more than one member of the same name";
        QTest::newRow("two names for one file") << "alike"
                                                << "more than one member named 'x/mfw_1.0.1.cbor'";
    }
    void hostile_archives_fail_and_leave_nothing() {
        QFETCH(QString, kind);
        QFETCH(QString, error_part);
        const QString path = zip_path(kind + ".zip");
        // Starts with the default limits; only the "bomb" case lowers one, so the other kinds must
        // fail for reasons other than a tightened limit.
        ModemFwZipLimits limits;
        if (kind == "text") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("this is not an archive");
        } else if (kind == "truncated" || kind == "lying" || kind == "corrupt") {
            // Incompressible data, so that a byte in the middle belongs to the deflated stream.
            QByteArray data;
            for (int i = 0; i < 64 * 1024; ++i) data += char((i * 7919 + (i >> 5)) & 0xff);
            // Zeros deflate to very little but inflate to 4 MiB, far beyond the 1000 bytes
            // declared for the member below.
            if (kind == "lying") data = QByteArray(4 * 1024 * 1024, '\0');
            write_zip(path, {{"first_1.0.0.cbor", data}, {"second_1.0.1.cbor", data}});
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QByteArray bytes = f.readAll();
            if (kind == "truncated") {
                // A zip archive keeps its central directory at the end, so cutting off the second
                // half removes the list of members and the archive cannot be opened.
                bytes.truncate(bytes.size() / 2);
            } else if (kind == "corrupt") {
                // The first local header has 30 fixed bytes and a name of 16, ending at 46. Bytes
                // 100 to 163 thus lie in the first member's data, and the headers stay intact, so
                // the archive opens and fails only on reading.
                for (int i = 0; i < 64; ++i) bytes[100 + i] = char(~bytes[100 + i]);
            } else {
                // Declare 1000 bytes for the second member in both its local and central headers.
                const QByteArray local("PK\x03\x04", 4), central("PK\x01\x02", 4);
                // The search resumes 4 bytes after the first signature and so finds the second
                // one. The same is done for the central directory, as both headers must tell the
                // same false size.
                const qsizetype l = bytes.indexOf(local, bytes.indexOf(local) + 4);
                const qsizetype c = bytes.indexOf(central, bytes.indexOf(central) + 4);
                QVERIFY(l > 0 && c > 0);
                // Zip numbers are stored with the lowest byte first: 0xe8 is 232 and 0x03 counts 3
                // * 256 = 768, together 1000.
                const char small[4] = {char(0xe8), char(0x03), 0, 0};
                // The uncompressed size is at offset 22 in a local header and at 24 in a central
                // one. Four bytes replace four, so no stored offset shifts.
                bytes.replace(l + 22, 4, small, 4);
                bytes.replace(c + 24, 4, small, 4);
            }
            // Emptying the file first keeps the old tail from surviving behind a shortened
            // archive. The seek is needed because reading left the position at the old end, and
            // writing there would leave a gap.
            f.resize(0);
            f.seek(0);
            f.write(bytes);
        } else if (kind == "symlink") {
            // An ordinary image precedes the link, so a directory left behind with that first file
            // in it would show in the final check.
            write_zip(path, {{"mfw_1.0.1.cbor", "image"}, {"link_1.0.2.cbor", "/etc/passwd", false, true}});
        } else if (kind == "duplicate") {
            // libzip writes no duplicate names: rename the second member in place, in both headers.
            write_zip(path, {{"mfw_1.0.1.cbor", "first"}, {"mfw_1.0.1.cboX", "second"}});
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QByteArray bytes = f.readAll();
            // Each name is stored once in the local header and once in the central directory.
            // Another count would mean that the replacement below touches the wrong bytes.
            QCOMPARE(bytes.count("mfw_1.0.1.cboX"), 2);
            // Both names have the same length, so every offset in the archive stays valid and the
            // file can be overwritten without resizing it.
            bytes.replace("mfw_1.0.1.cboX", "mfw_1.0.1.cbor");
            f.seek(0);
            f.write(bytes);
        } else if (kind == "alike") {
            // The names differ as stored, so libzip accepts both. They become the same path once
            // the single dot and the empty part are dropped, and the second file would overwrite
            // the first.
            write_zip(path, {{"x/mfw_1.0.1.cbor", "first"}, {"./x//mfw_1.0.1.cbor", "second"}});
        } else if (kind == "bomb") {
            // 8 MiB of zeros make a small archive, so the limit of 1 MiB has to apply to the
            // unpacked size to stop it.
            write_zip(path, {{"huge_1.0.1.cbor", QByteArray(8 * 1024 * 1024, '\0')}});
            limits.max_total_bytes = 1024 * 1024;
        }
        // Catches failures inside write_zip only; a failed check in this function has already
        // returned.
        if (QTest::currentTestFailed()) return;

        // Stays empty when nothing is thrown, and then the check for error_part fails, so an
        // archive that is wrongly accepted cannot pass.
        QString error;
        try {
            inspect_zip(path, limits);
        } catch (const ModemFwPackageError& e) {
            error = QString::fromUtf8(e.what());
        }
        QVERIFY2(error.contains(error_part), qPrintable(error));
        // An exception leaves the caller no handle to clean up with, so inspect_zip itself must
        // have removed whatever it created.
        QCOMPARE(entries_under(_tmp), QStringList());
    }

    // The limit is inclusive: three members fail with a maximum of 2 and pass with 3.
    void zip_entry_count_limit() {
        const QString path = zip_path("many.zip");
        write_zip(path, {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
        ModemFwZipLimits limits;
        limits.max_entries = 2;
        QVERIFY_THROWS_EXCEPTION(ModemFwPackageError, inspect_zip(path, limits));
        QCOMPARE(entries_under(_tmp), QStringList());
        limits.max_entries = 3;
        // A package without firmware is no error at this stage; it gives an empty list. The result
        // is a temporary that dies with this statement, so its directory is already gone when the
        // next line looks.
        QCOMPARE(inspect_zip(path, limits).candidates.size(), 0);
        QCOMPARE(entries_under(_tmp), QStringList());
    }

    // The texts convert in both directions, and reading them back is case-sensitive, unlike the
    // matching of file names: "Delta" gives no kind.
    void kind_texts() {
        QCOMPARE(to_string(ModemFwKind::Full), "full");
        QCOMPARE(to_string(ModemFwKind::Delta), "delta");
        QCOMPARE(modem_fw_kind_from_string("delta"), ModemFwKind::Delta);
        QCOMPARE(modem_fw_kind_from_string("full"), ModemFwKind::Full);
        QCOMPARE(modem_fw_kind_from_string("Delta"), std::nullopt);
        QCOMPARE(to_string(ModemFwResolutionStatus::Prompt), "prompt");
    }
};

// Runs the tests without a GUI application, so no display is needed. The .moc include below is
// required because the class with Q_OBJECT is defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestModemFwPackage)
#include "test_modem_fw_package.moc"
