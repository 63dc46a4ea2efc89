// What trailwren-cli prints from a device, without a device: the escaping of control characters
// (on the terminal and in a tracker's log file),
// exact JSON integers, the response decoders fed crafted CBOR (64-bit values, one unusable field,
// deep nesting, text that is not UTF-8, offsets no image has), and the command-line rules.

#include "cli_setup.h"
#include "fleet_report.h"
#include "smp/commands.h"
#include "smp/error_names.h"
#include "support/json_text.h"
#include "support/terminal_text.h"
#include "support/test_clocks.h"
#include "tracker_run.h"

#include <QCborStreamWriter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <functional>
#include <limits>

using namespace smp;

namespace {

// What a ProgressView wrote, read back from its file.
class ProgressOutput {
public:
    // tmpfile opens a nameless file for reading and writing that the system removes once it is
    // closed, so the fclose in the destructor is the whole cleanup. This object owns the handle,
    // and a view that was given file() must not write after the object is gone.
    ProgressOutput() : _file(std::tmpfile()) {}
    ~ProgressOutput() { std::fclose(_file); }
    std::FILE* file() const { return _file; }
    // Returns everything written since construction, not just the latest frame, which is why the
    // tests look at its end or count marks in it. The flush brings the stream's buffered bytes
    // into the file, and the position after the last write then serves as the size. Although
    // const, the method does move the file position.
    QString text() const {
        std::fflush(_file);
        const long size = std::ftell(_file);
        QByteArray bytes(size, '\0');
        std::rewind(_file);
        const size_t got = std::fread(bytes.data(), 1, size_t(size), _file);
        // Back to the end, so that the next frame is appended. C also requires a positioning call
        // between a read and a following write on one stream.
        std::fseek(_file, 0, SEEK_END);
        return QString::fromUtf8(bytes.left(qsizetype(got)));
    }

private:
    std::FILE* _file;
};

// A tracker in the middle of its run. The fields not set here keep their defaults, which print
// neither a percentage nor a wait until a test fills them in.
fleet::TrackerStatus running(const QString& step) {
    fleet::TrackerStatus status;
    status.target = {"TW000001", "/dev/ttyUSB0"};
    status.outcome = fleet::Outcome::Running;
    status.step = step;
    return status;
}

// A response packet whose payload the writer fills.
RawResponse answer(const std::function<void(QCborStreamWriter&)>& write) {
    // The writer appends straight to payload, so the bytes are complete once write returns.
    // from_packet then parses them and throws on CBOR it cannot take, so this helper suits
    // well-formed payloads; crafted bytes go through malformed_text instead.
    QByteArray payload;
    QCborStreamWriter w(&payload);
    write(w);
    return RawResponse::from_packet(Packet{Header{}, payload});
}

// Parses the payload without decoding it into a response type and returns the reason for the
// refusal. The word "accepted" stands for no exception, so a test that expects a reason fails with
// a readable text. Exceptions of other types pass through and fail the test.
QString malformed_text(const QByteArray& payload) {
    try {
        RawResponse::from_packet(Packet{Header{}, payload});
    } catch (const SmpMalformedResponse& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("accepted");
}

// The counterpart of malformed_text one step later: raw has already been parsed as CBOR, and
// value() is where the fields are checked against what T needs.
template <class T>
QString decode_failure(const RawResponse& raw) {
    try {
        (void)Response<T>(raw).value();
    } catch (const SmpMalformedResponse& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("accepted");
}

}  // namespace

// Qt Test runs each private slot as a test, in the order declared. A slot whose name ends in _data
// is not run as a test of its own: it fills the table for the slot of the same name, which then
// runs once for each row. The pairing goes by name, so the two need not stand together, but
// renaming one without the other leaves QFETCH without its columns.
class TestCliUnits : public QObject {
    Q_OBJECT

private slots:
    void printable_data();
    void printable();
    void tracker_log_has_times_and_escaped_device_text();
    void json_integers_are_exact();
    void stat_fields_exact_and_one_bad_field_named();
    void unreadable_payloads_say_why_data();
    void unreadable_payloads_say_why();
    void upload_offsets_are_unsigned_and_must_fit();
    void device_error_codes_in_words_data();
    void fleet_progress_on_a_terminal();
    void fleet_progress_as_plain_lines();
    void device_error_codes_in_words();
    void command_is_found_among_global_options_data();
    void command_is_found_among_global_options();
};

void TestCliUnits::printable_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    // A backslash in the input is not doubled. Text that already reads \x41 must stay as it is, or
    // escaping a second time would change it.
    QTest::newRow("plain, tab, line feed, backslash") << "a\tb\nc\\x41"
                                                      << "a\tb\nc\\x41";
    // The length of 10 (5 letters, the NUL, 4 letters) is needed, because without it the
    // conversion would stop at the NUL and the row would test nothing.
    QTest::newRow("NUL does not cut") << QString::fromUtf8("hello\0EVIL", 10) << "hello\\x00EVIL";
    QTest::newRow("terminal title (OSC)") << "\x1b]0;pwned\x07"
                                          << "\\x1b]0;pwned\\x07";
    // The sequence ends with ESC and a backslash. The ESC becomes \x1b and the backslash stays, so
    // the expected text ends in \x1b\.
    QTest::newRow("clipboard write (OSC 52)") << "\x1b]52;c;ZXZpbA==\x1b\\"
                                              << "\\x1b]52;c;ZXZpbA==\\x1b\\";
    QTest::newRow("cursor report request, clear screen") << "\x1b[6n\x1b[2J"
                                                         << "\\x1b[6n\\x1b[2J";
    // A lone CR moves the cursor to the start of the line, where the text after it would overwrite
    // what was shown before. Before a line feed it is dropped.
    QTest::newRow("CR LF is a line end, a lone CR is not") << "a\r\nb\rc"
                                                           << "a\nb\\x0dc";
    QTest::newRow("DEL and the last C0") << "\x7f\x1f"
                                         << "\\x7f\\x1f";
    QTest::newRow("C1 controls (CSI, OSC, NEL)")
        << QString(QChar(0x9b)) + "2J" + QChar(0x9d) + QChar(0x85) << "\\u{9b}2J\\u{9d}\\u{85}";
    // The no-break space U+00A0 comes directly after the last C1 control, U+009F, so it checks the
    // upper end of that range.
    QTest::newRow("text beyond ASCII stays")
        << QString::fromUtf8("Jürgen 固件 \u00a0🐦") << QString::fromUtf8("Jürgen 固件 \u00a0🐦");
    QTest::newRow("bidirectional embeddings, overrides, isolates")
        << QString::fromUtf8("1.2.3\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")
        << "1.2.3\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}\\u{2066}\\u{2067}\\u{2068}\\u{2069}";
    QTest::newRow("line and paragraph separators") << QString::fromUtf8("1.2\u20283\u2029") << "1.2\\u{2028}3\\u{2029}";
    // Together with the two rows above, these fix the escaped ranges at both ends: U+2028 to
    // U+202E and U+2066 to U+2069, with U+2027, U+202F, U+2065 and U+206A just outside.
    QTest::newRow("the neighbours of those stay")
        << QString::fromUtf8("\u2027\u202f\u2065\u206a") << QString::fromUtf8("\u2027\u202f\u2065\u206a");
}

// Escaped text comes out the same when escaped again (a log line that passes two writers).
void TestCliUnits::printable() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(tw::printable(text), shown);
    QCOMPARE(tw::printable(shown), shown);
}

// --log-dir: a tracker's file starts with the run's header, and its lines, as the run's log file
// has them, carry their times and show device text escaped, its line breaks indented.
void TestCliUnits::tracker_log_has_times_and_escaped_device_text() {
    QTemporaryDir dir;
    const QString path = dir.filePath("TW000001.log");
    {
        // The inner scope destroys the log before the file is read back, so the check does not
        // depend on when the log writes out its lines.
        fleet::TrackerLog log;
        QVERIFY(log.open(path));
        log.write("INFO:Fleet:Connected: device firmware 1.2\x1b]52;c;ZXZpbA==\x07");
        const QString failure = QStringLiteral("Update failed\nTraceback: ") + QChar(0x9b) + "2J";  // C1 CSI
        log.write("ERROR:DeviceManagerWorker:" + failure);
        // last_error gives the message without its level and logger name, with the line break and
        // the control character as they came. The escaping is applied to what goes into the file.
        QCOMPARE(log.last_error(), failure);
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    // The header, the INFO line, and the two halves of the ERROR message, which is split at its
    // line break.
    QCOMPARE(lines.size(), 4);
    const QRegularExpression stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
    QStringList without_times;
    // The fourth line is left out because it continues the third: it has an indent of two blanks
    // where the others have a time.
    for (const QString& line : lines.mid(0, 3)) {
        const QRegularExpressionMatch match = stamp.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        without_times << line.mid(match.capturedLength());
    }
    QVERIFY2(without_times[0].startsWith("program: ") && without_times[0].contains("; mode: "),
             qPrintable(without_times[0]));
    QCOMPARE(without_times[1], "INFO:Fleet:Connected: device firmware 1.2\\x1b]52;c;ZXZpbA==\\x07");
    QCOMPARE(without_times[2], "ERROR:DeviceManagerWorker:Update failed");
    QCOMPARE(lines[3], "  Traceback: \\u{9b}2J");
}

void TestCliUnits::json_integers_are_exact() {
    namespace json = tw::json;
    // The first integer a double cannot hold. A detour through double would print
    // 9007199254740992.
    QCOMPARE(json::integer(qint64(9007199254740993)), "9007199254740993");  // 2^53 + 1
    QCOMPARE(json::integer(std::numeric_limits<qint64>::max()), "9223372036854775807");
    QCOMPARE(json::integer(std::numeric_limits<qint64>::min()), "-9223372036854775808");
    QCOMPARE(json::integer(std::numeric_limits<quint64>::max()), "18446744073709551615");
    // The values go in as finished JSON text, which is why -1 appears without quotes and the
    // string has to be quoted by the caller. The keys are quoted by dumps_text_object itself, as
    // the escaped 0x1b in the second one shows.
    QCOMPARE(json::dumps_text_object({{"a", json::integer(-1)}, {"b\x1b", json::quote(QString::fromUtf8("x\0y", 3))}}),
             "{\"a\": -1, \"b\\u001b\": \"x\\u0000y\"}");
}

void TestCliUnits::stat_fields_exact_and_one_bad_field_named() {
    // Two good extremes, two values around the limits of double and signed integers, and two
    // fields of the wrong type, in a fixed order that the index checks below rely on.
    const RawResponse raw = answer([](QCborStreamWriter& w) {
        w.startMap();
        w.append(QLatin1String("name"));
        w.append(QLatin1String("g"));
        w.append(QLatin1String("fields"));
        w.startMap();
        w.append(QLatin1String("max"));
        w.append(std::numeric_limits<quint64>::max());
        w.append(QLatin1String("two_63"));
        w.append(quint64(1) << 63);
        w.append(QLatin1String("two_53_plus_1"));
        w.append(quint64(9007199254740993));
        w.append(QLatin1String("minus_one"));
        w.append(qint64(-1));
        w.append(QLatin1String("bad\x1b[2J"));
        w.append(QLatin1String("12"));
        w.append(QLatin1String("float"));
        w.append(1.5);
        w.endMap();
        w.endMap();
    });
    // read_fields does not throw for a field it cannot use. It keeps the field in its place with a
    // description in problem, so the four integers stay readable beside the two bad ones.
    const QList<StatField> fields = StatGroupDataResponse::read_fields(raw);
    QCOMPARE(fields.size(), 6);
    QStringList texts;
    for (const StatField& f : fields) texts << f.name + "=" + (f.problem.isEmpty() ? f.value.text() : f.problem);
    QCOMPARE(texts,
             (QStringList{"max=18446744073709551615", "two_63=9223372036854775808", "two_53_plus_1=9007199254740993",
                          "minus_one=-1", "bad\x1b[2J=a text", "float=a floating-point number"}));
    QCOMPARE(fields[3].value.to_signed(), std::optional<qint64>(-1));
    // 2^64 - 1 has no qint64 equivalent, so to_signed gives nothing rather than a wrapped -1.
    QCOMPARE(fields[0].value.to_signed(), std::nullopt);

    // The library's strict reading names the first bad field, escaped.
    const QString strict = decode_failure<StatGroupDataResponse>(raw);
    // The same value that read_fields took without complaint is refused here, and since it comes
    // first in the map, it is named before the text and the float.
    QVERIFY2(strict.contains("field 'max' (18446744073709551615) is beyond the signed 64-bit range"),
             qPrintable(strict));

    // CBOR's most negative integer, -2^64, is exact too.
    CborInteger lowest{true, std::numeric_limits<quint64>::max()};
    // CBOR stores a negative integer as n and means -1 - n. With n = 2^64 - 1 the magnitude is
    // 2^64, one more than quint64 holds, so text() cannot simply add 1 in that type.
    QCOMPARE(lowest.text(), "-18446744073709551616");
}

void TestCliUnits::unreadable_payloads_say_why_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("reason");
    // {"r": [[[[...]]]]}
    QTest::newRow("deep nesting") << QByteArray("\xa1\x61r") + QByteArray(5000, '\x81') + QByteArray(1, '\0')
                                  << "too deeply nested";
    // 0xa1 opens a map of one pair, 0x61 a text of one byte (the key r) and 0x62 a text of two
    // bytes. The bytes 0xff and 0xfe do not occur in UTF-8.
    QTest::newRow("text not UTF-8") << QByteArray("\xa1\x61r\x62\xff\xfe") << "is not UTF-8";
    // 0x65 announces five bytes of text, but three follow.
    QTest::newRow("cut short") << QByteArray("\xa1\x61r\x65hel") << "ends in the middle";
    QTest::newRow("an array, not a map") << QByteArray("\x80") << "not a CBOR map but an array";
}

void TestCliUnits::unreadable_payloads_say_why() {
    QFETCH(QByteArray, payload);
    QFETCH(QString, reason);
    const QString text = malformed_text(payload);
    QVERIFY2(text.contains(reason), qPrintable(text));
}

void TestCliUnits::upload_offsets_are_unsigned_and_must_fit() {
    // The C++ type of the argument picks the CBOR type: quint64 writes an unsigned integer, a
    // negative qint64 a negative one, QLatin1String a text.
    const auto with_off = [](auto off) {
        return answer([off](QCborStreamWriter& w) {
            w.startMap();
            w.append(QLatin1String("off"));
            w.append(off);
            w.endMap();
        });
    };
    QCOMPARE(Response<ImageUploadResponse>(with_off(quint64(21032))).value().off, qint64(21032));
    QVERIFY(decode_failure<ImageUploadResponse>(with_off(qint64(-1))).contains("offset -1 is negative"));
    const QString huge = decode_failure<FileUploadResponse>(with_off(std::numeric_limits<quint64>::max()));
    QVERIFY2(huge.contains("offset 18446744073709551615 is beyond any image"), qPrintable(huge));
    // From the map alone (the value has become a double) it is still refused for that reason.
    try {
        // 2^63 is one more than the largest qint64, and a double holds it exactly. A range check
        // that let 2^63 itself through would overflow on the conversion to qint64.
        ImageUploadResponse::decode(with_off(quint64(1) << 63).map);
        QFAIL("accepted");
    } catch (const SmpMalformedResponse& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains("is beyond any image"), e.what());
    }
    QVERIFY(
        decode_failure<ImageUploadResponse>(with_off(QLatin1String("0"))).contains("'off' missing or of the wrong"));
}

void TestCliUnits::device_error_codes_in_words_data() {
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("expected");
    // The texts are made here, while the table is filled, so the test slot has nothing left to do
    // but compare.
    const auto v1 = [](qint64 rc, const QString& rsn = {}) {
        return describe_error({.v2 = false, .rc = rc, .rsn = rsn, .group = std::nullopt});
    };
    const auto v2 = [](quint16 group, qint64 rc) {
        return describe_error({.v2 = true, .rc = rc, .rsn = {}, .group = group});
    };
    QTest::newRow("rc with a meaning") << v1(5) << "rc 5: no such entry";
    QTest::newRow("rc with the device's reason") << v1(3, "bad len") << "rc 3: invalid value, rsn='bad len'";
    QTest::newRow("rc without a meaning") << v1(256) << "rc 256";
    // A v2 code is the group's own: no general meaning is put on it.
    QTest::newRow("v2 code of a known group") << v2(1, 5) << "group 1 (image) rc 5";
    QTest::newRow("v2 code of another group") << v2(64, 2) << "group 64 rc 2";
    QTest::newRow("negative errno") << errno_text(-22) << "EINVAL (-22)";
    // Linux numbers ETIMEDOUT 110 and gives 116 to ESTALE, so the host's own errno table would put
    // the wrong name on this code.
    QTest::newRow("Zephyr's own numbering above 34") << errno_text(-116) << "ETIMEDOUT (-116)";
    QTest::newRow("shell command not found") << errno_text(-8) << "ENOEXEC (-8)";
    QTest::newRow("positive value") << errno_text(22) << "22";
    QTest::newRow("unknown negative value") << errno_text(-15) << "-15";
    // This value has no positive counterpart in qint64, and negating it to look up a name would
    // overflow.
    QTest::newRow("most negative value") << errno_text(std::numeric_limits<qint64>::min()) << "-9223372036854775808";
}

void TestCliUnits::device_error_codes_in_words() {
    QFETCH(QString, shown);
    QFETCH(QString, expected);
    QCOMPARE(shown, expected);
}

// Redrawn in place: the speed and time left, a wait counted down by the clock, a long step text
// shortened before the figures, and nothing written while nothing changed.
void TestCliUnits::fleet_progress_on_a_terminal() {
    tw::VirtualClock clock;
    // Puts the virtual clock in place for the rest of the test, so the countdown moves by
    // advance() alone and no real time passes.
    const tw::InstalledClock installed(clock);
    ProgressOutput out;
    // true stands for a terminal, 100 for its width in columns.
    fleet::ProgressView view(out.file(), true, 100);

    fleet::TrackerStatus upload = running("Uploading firmware");
    upload.percent = 42;
    upload.rate = "31.2 KiB/s, about 0:12 left";
    view.show({upload});
    QVERIFY2(out.text().endsWith(
                 "\r\x1b[2KTW000001    /dev/ttyUSB0  Uploading firmware 42% (31.2 KiB/s, about 0:12 left)\n"),
             qPrintable(out.text()));

    fleet::TrackerStatus reboot = running("(1/1 - Device firmware) - Rebooting device... this may take a minute");
    reboot.wait =
        fleet::CountedWait{.what = Awaited::TrackerReset, .bound = std::chrono::seconds(40), .started = clock.now()};
    view.show({reboot});
    // The part after the last "return to column one and clear the line" is the newest row.
    const QString first = out.text().section("\r\x1b[2K", -1);
    // The row takes 99 of the 100 columns: 26 for name and port, 29 for the step up to "Reb", 1
    // for the ellipsis and 43 for the wait. A row that wrapped would make the later move up by one
    // line miss its start.
    QVERIFY2(first.startsWith("TW000001    /dev/ttyUSB0  (1/1 - Device firmware) - Reb") &&
                 first.endsWith(QString(QChar(0x2026)) + " - waiting for the tracker to restart: 40 s\n") &&
                 first.size() == 100,  // 99 columns and the line end
             qPrintable(first));
    view.show({reboot});
    QCOMPARE(out.text().count("\r\x1b[2K"), 2);  // the same frame is not drawn again
    clock.advance(7.5);
    view.show({reboot});
    // 40 - 7.5 leaves 32.5 s, shown as 33.
    QVERIFY2(out.text().endsWith(" - waiting for the tracker to restart: 33 s\n"), qPrintable(out.text()));
    QVERIFY2(out.text().contains("\x1b[1A\r\x1b[2K"), qPrintable(out.text()));  // over the line before
    // Now 40.5 s have passed, more than the bound of 40. The wait text goes away, and the full
    // step fits again: 26 + 68 = 94 columns.
    clock.advance(33);
    view.show({reboot});
    QVERIFY2(out.text().endsWith("may take a minute\n"), qPrintable(out.text()));
}

// Not a terminal: a line for each step, each wait with its bound (its end adds none), and every
// 10 % of an upload with the speed of that moment.
void TestCliUnits::fleet_progress_as_plain_lines() {
    ProgressOutput out;
    fleet::ProgressView view(out.file(), false);
    fleet::TrackerStatus status = running("Uploading firmware");
    // 0 prints a line, 4 is still in the same tenth, 13 enters the next one and prints as 10% with
    // the speed given along with 13, and 19 adds nothing. An empty rate leaves out the
    // parentheses.
    for (const auto& [percent, rate] :
         {std::pair{0, ""}, std::pair{4, "60.1 KiB/s, about 0:04 left"}, std::pair{13, "63.7 KiB/s, about 0:03 left"},
          std::pair{19, "63.9 KiB/s, about 0:03 left"}}) {
        status.percent = percent;
        status.rate = QString::fromLatin1(rate);
        view.show({status});
    }
    // A fresh status, so the percentage and speed of the upload do not carry over to the new step.
    status = running("Rebooting device");
    view.show({status});
    status.wait =
        fleet::CountedWait{.what = Awaited::TrackerReset, .bound = std::chrono::milliseconds(39500), .started = {}};
    view.show({status});
    view.show({status});
    status.wait.reset();
    view.show({status});
    status.step = "Final check";
    view.show({status});
    const QString prefix = "TW000001    /dev/ttyUSB0  ";
    // Comparing the whole output also proves the silence: nine calls of show give five lines. The
    // bound of 39.5 s is shown as 40.
    QCOMPARE(out.text(), prefix + "Uploading firmware 0%\n" +                                                   //
                             prefix + "Uploading firmware 10% (63.7 KiB/s, about 0:03 left)\n" +                //
                             prefix + "Rebooting device\n" +                                                    //
                             prefix + "Rebooting device - waiting for the tracker to restart (up to 40 s)\n" +  //
                             prefix + "Final check\n");
}

void TestCliUnits::command_is_found_among_global_options_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("index");
    // The index counts from the program name at 0, and -1 means that no command was found.
    QTest::newRow("first") << QStringList{"cli", "update", "--all"} << 1;
    QTest::newRow("after flags and values")
        << QStringList{"cli", "--json", "--port", "/dev/x", "--log-file", "l", "--timeout", "1", "update"} << 8;
    QTest::newRow("value with =") << QStringList{"cli", "--port=/dev/x", "echo", "hi"} << 2;
    // "update" is the value of --port here, so the search has to know which options take a value
    // and skip both words.
    QTest::newRow("a value that looks like a command") << QStringList{"cli", "--port", "update", "echo"} << 3;
    QTest::newRow("command option with value") << QStringList{"cli", "--image", "1", "upload", "f"} << 3;
    QTest::newRow("after --") << QStringList{"cli", "--json", "--", "update"} << 3;
    QTest::newRow("none") << QStringList{"cli", "--json"} << -1;
}

void TestCliUnits::command_is_found_among_global_options() {
    QFETCH(QStringList, args);
    QFETCH(int, index);
    // --image belongs to a command, not to the global options, so the caller names it as one that
    // takes a value. Otherwise the "1" after it would look like the command.
    QCOMPARE(cli::command_index(args, {"--image"}), index);
}

// Runs the slots under a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCliUnits)
#include "test_cli_units.moc"
