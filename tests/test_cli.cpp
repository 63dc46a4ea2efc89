// trailwren-cli against the virtual tracker: every sub-command, its output and exit status.

#include "smp/commands.h"
#include "smp/framing.h"
#include "support/cli_run.h"
#include "support/pty_pair.h"
#include "support/sim_process.h"

#include <QCborStreamWriter>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <limits>

namespace {

using Run = CliRun;

// The 60 second default leaves room for a whole upload. misbehaving_devices() passes a shorter
// limit, so that a run that waits too long fails there.
Run cli(const QStringList& args, int timeout_ms = 60000) { return run_cli(args, timeout_ms); }

QString image(const char* name) { return QStringLiteral(TW_FIXTURES_DIR "/images/") + name; }

// A device that answers each request of a group and command with a crafted CBOR payload (and
// leaves the others unanswered): what a hostile or broken device can send.
class CraftedDevice {
public:
    using Payloads = QHash<QPair<int, int>, QByteArray>;  // (group, command) -> payload
    // The responder's callback captures this and reads _payloads and _decoder, so the object must
    // stay where it was built for as long as the pty is answered.
    explicit CraftedDevice(Payloads payloads)
        : _payloads(std::move(payloads)), _responder(_pty, [this](const QByteArray& in) { return answer(in); }) {}
    // The pty may fail to open, so a test checks this before it hands port() to the CLI.
    bool ok() const { return _pty.ok(); }
    QString port() const { return _pty.slave_path(); }

private:
    // The input comes in arbitrary pieces. A piece that ends inside a frame yields no packet yet,
    // and one piece may complete several, so the answers to all of them are collected and returned
    // together.
    QByteArray answer(const QByteArray& in) {
        QByteArray out;
        for (const QByteArray& bytes : _decoder.feed(in)) {
            const auto request = smp::decode_packet(bytes);
            // Bytes that do not decode as a packet get no answer at all, which the CLI sees as
            // silence.
            if (!request) continue;
            const auto payload = _payloads.constFind({request->header.group, request->header.command});
            // A request without a crafted payload stays unanswered. An empty Payloads therefore
            // makes a device that is reachable but silent, as the "4 no answer" row needs.
            if (payload == _payloads.constEnd()) continue;
            // The answer starts from a copy of the request's header, so that what ties it to that
            // request comes back with it. Only the op is turned into its response form here.
            smp::Header h = request->header;
            h.op = smp::response_op(h.op);
            out += smp::encode_frames(smp::encode_packet(h, *payload));
        }
        return out;
    }

    // The order of these members matters: _responder is built from _pty and its callback uses
    // _payloads and _decoder, so it is declared last. It is then constructed after them and
    // destroyed before them.
    Payloads _payloads;
    // Kept across calls to answer(), because it holds the part of a frame that has arrived so far.
    smp::FrameDecoder _decoder;
    PtyPair _pty;
    PtyResponder _responder;
};

// One CBOR map written by `write` between startMap() and endMap().
QByteArray cbor_map(const std::function<void(QCborStreamWriter&)>& write) {
    QByteArray payload;
    QCborStreamWriter w(&payload);
    // Without a size, startMap() opens a map of indefinite length, so `write` may append any
    // number of entries. It must append them in pairs, key first and then value.
    w.startMap();
    write(w);
    w.endMap();
    return payload;
}

QByteArray text_answer(const char* key, const QString& text) {
    return cbor_map([&](QCborStreamWriter& w) {
        w.append(QLatin1String(key));
        // A QString goes out as CBOR text with its length in front, so a NUL inside the text is
        // sent like any other character.
        w.append(text);
    });
}

// Builds an image state answer with one image, in slot 1. The confirm rows in exit_statuses_data()
// differ in `pending`, and that flag decides whether the CLI reports success.
QByteArray image_list(const QString& version, const QByteArray& hash, bool pending) {
    return cbor_map([&](QCborStreamWriter& w) {
        w.append(QLatin1String("images"));
        // The size is fixed at one here, so exactly one map has to be written before endArray().
        w.startArray(1);
        w.startMap();
        w.append(QLatin1String("slot"));
        w.append(1);
        w.append(QLatin1String("version"));
        w.append(version);
        w.append(QLatin1String("hash"));
        // A QByteArray is written as a CBOR byte string, not as text: the hash travels as raw
        // bytes, while the command line takes it as hexadecimal digits.
        w.append(hash);
        w.append(QLatin1String("pending"));
        w.append(pending);
        w.endMap();
        w.endArray();
    });
}

// These pairs are the keys of CraftedDevice::Payloads, group first and then command, in the same
// order as answer() looks them up.
constexpr QPair<int, int> ECHO{smp::group::OS, smp::command::OS_ECHO};
constexpr QPair<int, int> PARAMS{smp::group::OS, smp::command::OS_MCUMGR_PARAMS};
constexpr QPair<int, int> IMAGES{smp::group::IMAGE, smp::command::IMAGE_STATE};
constexpr QPair<int, int> STAT{smp::group::STAT, smp::command::STAT_GROUP_DATA};
constexpr QPair<int, int> SHELL{smp::group::SHELL, smp::command::SHELL_EXEC};

// Bytes a terminal acts on: none of them may reach it unasked.
bool has_terminal_controls(const QString& text) {
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Newline and tab are the only control characters let through. A carriage return counts as
        // a control, and so do 0x7f and the range up to 0x9f, which holds the one-character forms
        // of escape sequences such as 0x9b.
        if ((u < 0x20 && u != '\n' && u != '\t') || (u >= 0x7f && u <= 0x9f)) return true;
    }
    return false;
}

// The explicit length of 34 bytes is needed because of the NUL after "ok": without it the string
// would end there. It must be kept in step when the literal changes. The 0x9b is added as a QChar
// because that byte alone is not valid UTF-8.
const QString HOSTILE =
    QString::fromUtf8("ok\0\x1b]0;pwned\x07\x1b[6n\x1b]52;c;ZXZpbA==\x07\r", 34) + QChar(0x9b) + "2J";
const QString HOSTILE_SHOWN = "ok\\x00\\x1b]0;pwned\\x07\\x1b[6n\\x1b]52;c;ZXZpbA==\\x07\\x0d\\u{9b}2J";

}  // namespace

// Tests that only ask questions share one virtual tracker. A test that resets the tracker, injects
// a fault or needs a particular scenario starts its own SimProcess, and one that needs an exact
// payload uses a CraftedDevice.
class TestCli : public QObject {
    Q_OBJECT

private slots:
    // Qt Test skips the test functions when initTestCase() fails, so a tracker that does not start
    // gives one clear failure instead of one for each row.
    void initTestCase() { QVERIFY2(_sim.start(), qPrintable(_sim.error())); }

    void sub_commands_data();
    void sub_commands();
    void upload_then_confirm_then_reset();
    void unreachable_devices_data();
    void unreachable_devices();
    void misbehaving_devices_data();
    void misbehaving_devices();
    void device_text_is_escaped_data();
    void device_text_is_escaped();
    void shell_raw_prints_the_device_bytes();
    void statistics_show_the_readable_fields_and_name_the_bad_one();
    void json_integers_are_exact();
    void exit_statuses_data();
    void exit_statuses();
    void help_and_readme_agree_on_the_exit_statuses();
    void global_options_before_or_after_the_command();
    void list_shows_the_attached_trackers();
    void every_update_option_is_in_the_man_page();

private:
    // Shared by sub_commands() and global_options_before_or_after_the_command(). What a row leaves
    // on it, such as the uploaded file, is still there for the rows after it.
    SimProcess _sim;
};

void TestCli::sub_commands_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    // Both text columns hold a part of the expected output. An empty one matches anything, so a
    // row checks only the streams it fills in.
    QTest::addColumn<QString>("stdout_has");
    QTest::addColumn<QString>("stderr_has");
    QTest::newRow("echo") << QStringList{"echo", "hello", "there"} << 0 << "hello there\n"
                          << "";
    QTest::newRow("echo json") << QStringList{"--json", "echo", "hi"} << 0 << "{\"r\": \"hi\"}"
                               << "";
    QTest::newRow("params json") << QStringList{"params", "--json"} << 0 << "{\"buf_size\": 1024, \"buf_count\": 4}"
                                 << "";
    QTest::newRow("images") << QStringList{"images"} << 0 << "image 0 slot 0: version 1.3.0"
                            << "";
    // Compared as text because a parsed QJsonObject sorts its keys. modem_version comes before
    // modem_delta_update here, the reverse of alphabetical order, so sorted output would not
    // match.
    QTest::newRow("stat in device order") << QStringList{"stat", "qvl_capabilities", "--json"} << 0
                                          << "\"fields\": {\"modem_version\": 1, \"modem_delta_update\": 1"
                                          << "";
    // The two fives are unrelated: "rc 5" is the code in the device's answer, and exit status 5
    // stands for an error response with whatever code. An rc of 8 also exits with 5, as
    // exit_statuses_data() shows.
    QTest::newRow("stat unknown group") << QStringList{"stat", "nope"} << 5 << ""
                                        << "error: rc 5: no such entry";
    QTest::newRow("shell") << QStringList{"shell", "modem version"} << 0 << "nrf9151-ntn_1.0.1"
                           << "";
    // The device did answer here, so the status is 6 and not 5. What the command printed still
    // goes to standard output, and only the verdict on its return value goes to standard error.
    QTest::newRow("shell non-zero ret") << QStringList{"shell", "bogus"} << 6 << "command not found"
                                        << "returned ENOEXEC (-8)";
    QTest::newRow("fs-upload") << QStringList{"fs-upload", image("app_1.0.0.bin"), "/ext/ni.bin"} << 0
                               << "Uploaded 21032 bytes to /ext/ni.bin"
                               << "100% (21032/21032 bytes";
    QTest::newRow("upload refuses a non-image") << QStringList{"upload", image("bad_magic.bin")} << 2 << ""
                                                << "wrong magic";
    QTest::newRow("confirm needs a hash") << QStringList{"confirm", "abc"} << 2 << ""
                                          << "64 hexadecimal digits";
    // 64 digits pass the form check that "abc" fails in the row above, so this request is answered
    // by the device, with its own error.
    QTest::newRow("confirm unknown hash") << QStringList{"confirm", QString(64, 'e')} << 5 << ""
                                          << "rc 5: no such entry";
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << 2 << ""
                                     << "unknown command";
}

void TestCli::sub_commands() {
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, stdout_has);
    QFETCH(QString, stderr_has);
    const Run r = cli(QStringList{"--port", _sim.port()} + args);
    // QVERIFY2 rather than QCOMPARE, so that a wrong status is reported together with what the CLI
    // wrote to standard error.
    QVERIFY2(r.status == status, qPrintable(QString("status %1, stderr: %2").arg(r.status).arg(r.err)));
    QVERIFY2(r.out.contains(stdout_has), qPrintable(r.out));
    QVERIFY2(r.err.contains(stderr_has), qPrintable(r.err));
    // A '%' in standard error means that progress was drawn, which takes a line of its own before
    // the error. Without progress the error must be the only line.
    if (status != 0) QCOMPARE(r.err.count('\n'), r.err.contains('%') ? 2 : 1);  // one line of error
}

void TestCli::upload_then_confirm_then_reset() {
    // This test replaces the running image and resets the tracker, so it must not use the shared
    // one.
    SimProcess sim;
    QVERIFY2(sim.start({{"reset_quiet_ms", 100}}), qPrintable(sim.error()));
    const QStringList port{"--port", sim.port()};
    // The hash belongs to the fixture app_1.2.3+45.bin and has to change along with that file. The
    // same value is passed to confirm, looked for in the image list, and expected again after the
    // reset.
    const QString hash = "cafdcc11926a77687d7c749fc3d356d99c6e59587a19723f072c1a148ab9323f";  // manifest
    const Run up = cli(port + QStringList{"upload", image("app_1.2.3+45.bin"), "--json"});
    QCOMPARE(up.status, 0);
    QCOMPARE(QJsonDocument::fromJson(up.out.toUtf8())["bytes"].toInt(), 21032);
    const Run confirm = cli(port + QStringList{"confirm", hash, "--json"});
    QCOMPARE(confirm.status, 0);
    const QJsonArray images = QJsonDocument::fromJson(confirm.out.toUtf8())["images"].toArray();
    // The running image comes first and the upload second. After confirm the upload is only
    // pending; it takes over slot 0 with the reset below.
    QCOMPARE(images.size(), 2);
    QCOMPARE(images[1].toObject()["hash"].toString(), hash);
    QVERIFY(images[1].toObject()["pending"].toBool());
    QCOMPARE(cli(port + QStringList{"reset"}).status, 0);
    // Declared outside the macro because QTRY_VERIFY_WITH_TIMEOUT evaluates its expression
    // repeatedly. Each try runs the CLI again, which may fail while the tracker restarts, and the
    // last result is kept for the check below.
    Run after;
    QTRY_VERIFY_WITH_TIMEOUT((after = cli(port + QStringList{"images"})).status == 0, 10000);
    // Matching from the start of the output proves that slot 0 now runs the upload. The build
    // number that follows a plus in the file name is printed after a dot: 1.2.3+45 becomes
    // 1.2.3.45.
    QVERIFY2(after.out.startsWith("image 0 slot 0: version 1.2.3.45\n  hash " + hash), qPrintable(after.out));
}

void TestCli::unreachable_devices_data() {
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("stderr_has");
    QTest::newRow("no such port") << false << 3 << "/dev/ttyNOPE";
    QTest::newRow("silent device") << true << 4 << "no answer from the device";
}

void TestCli::unreachable_devices() {
    QFETCH(bool, silent);
    QFETCH(int, status);
    QFETCH(QString, stderr_has);
    // Started only for the silent row. The other row keeps a path that does not exist, so opening
    // the port fails before there is anything to wait for.
    SimProcess sim;
    QString port = "/dev/ttyNOPE";
    if (silent) {
        QVERIFY2(sim.start({{"faults", QJsonObject{{"silent", true}}}}), qPrintable(sim.error()));
        port = sim.port();
    }
    const Run r = cli({"--port", port, "--timeout", "0.5", "echo", "x"});
    QCOMPARE(r.status, status);
    QVERIFY2(r.err.contains(stderr_has), qPrintable(r.err));
    QCOMPARE(r.err.count('\n'), 1);
    // Without --json a failure leaves standard output empty, so a script that reads it never takes
    // an error for data.
    QVERIFY(r.out.isEmpty());
}

void TestCli::misbehaving_devices_data() {
    QTest::addColumn<QJsonObject>("scenario");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("stderr_has");
    const QString app = image("app_1.2.3+45.bin");
    QTest::newRow("wrong echo") << QJsonObject{{"echo_reply", "something else"}} << QStringList{"echo", "hi"} << 5
                                << "the device echoed \"something else\" instead of \"hi\"";
    // Offset 8000 lies well inside the 21032 byte image, so some chunks have been accepted when
    // the port disappears. The loss must be reported as status 3, not as a missing answer, which
    // would be 4.
    QTest::newRow("port vanishes mid-upload")
        << QJsonObject{{"faults", QJsonObject{{"vanish_at_offset", 8000}}}} << QStringList{"upload", app} << 3
        << "the device went away (port closed or unplugged)";
    // The device finished; the image state shows it.
    QTest::newRow("answer to the last chunk lost")
        << QJsonObject{{"faults", QJsonObject{{"lost_last_answers", 1}}}} << QStringList{"upload", app} << 0 << "";
    // Each chunk waits --timeout, not a minute, before it is sent again.
    QTest::newRow("answer to the last file chunk lost")
        << QJsonObject{{"faults", QJsonObject{{"lost_last_answers", 1}}}}
        << QStringList{"fs-upload", app, "/ext/ni.bin"} << 0 << "";
}

void TestCli::misbehaving_devices() {
    QFETCH(QJsonObject, scenario);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, stderr_has);
    SimProcess sim;
    QVERIFY2(sim.start(scenario), qPrintable(sim.error()));
    // --quiet keeps progress out of standard error, so the error can be counted as exactly one
    // line below. With answers awaited for half a second, the 20 second limit catches a chunk that
    // waits a full minute.
    const Run r = cli(QStringList{"--port", sim.port(), "--timeout", "0.5", "--quiet"} + args, 20000);
    QVERIFY2(r.status == status, qPrintable(QString("status %1, stderr: %2").arg(r.status).arg(r.err)));
    QVERIFY2(r.err.contains(stderr_has, Qt::CaseInsensitive), qPrintable(r.err));
    // This takes for granted that each row with status 0 is an upload of the 21032 byte image. A
    // successful row of another kind would need its own check.
    if (status == 0) QVERIFY2(r.out.startsWith("Uploaded 21032 bytes"), qPrintable(r.out));
    else QCOMPARE(r.err.count('\n'), 1);
}

void TestCli::device_text_is_escaped_data() {
    QTest::addColumn<CraftedDevice::Payloads>("payloads");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("shown");  // on standard output or standard error
    QTest::newRow("wrong echo with a NUL")
        << CraftedDevice::Payloads{{ECHO, text_answer("r", "hello" + HOSTILE)}} << QStringList{"echo", "hello"} << 5
        << "the device echoed \"hello" + HOSTILE_SHOWN + "\" instead of \"hello\"";
    // Only the version matters in this row, so the hash is just two bytes long; the listing must
    // cope with that as well.
    QTest::newRow("image version") << CraftedDevice::Payloads{{IMAGES, image_list(HOSTILE, "\x01\x02", false)}}
                                   << QStringList{"images"} << 0 << "version " + HOSTILE_SHOWN + "\n";
    // The CR LF pairs around the text must come out as plain newlines, while the lone carriage
    // return inside HOSTILE is shown as \x0d.
    QTest::newRow("shell output") << CraftedDevice::Payloads{{SHELL, text_answer("o", "\r\n" + HOSTILE + "\r\n")}}
                                  << QStringList{"shell", "modem version"} << 0 << "\n" + HOSTILE_SHOWN + "\n";
    QTest::newRow("error reason") << CraftedDevice::Payloads{{ECHO, cbor_map([](QCborStreamWriter& w) {
                                                                  w.append(QLatin1String("rc"));
                                                                  w.append(3);
                                                                  w.append(QLatin1String("rsn"));
                                                                  w.append(HOSTILE);
                                                              })}}
                                  << QStringList{"echo", "x"} << 5
                                  << "rc 3: invalid value, rsn='" + HOSTILE_SHOWN + "'";
    // Here the hostile text is a key of the map and not a value, since field names come from the
    // device too.
    QTest::newRow("statistics name") << CraftedDevice::Payloads{{STAT, cbor_map([](QCborStreamWriter& w) {
                                                                     w.append(QLatin1String("fields"));
                                                                     w.startMap();
                                                                     w.append(HOSTILE);
                                                                     w.append(7);
                                                                     w.endMap();
                                                                 })}}
                                     << QStringList{"stat", "g"} << 0 << HOSTILE_SHOWN + ": 7\n";
}

// Whatever the device sends, no control character reaches the terminal, and a NUL cuts nothing.
void TestCli::device_text_is_escaped() {
    // Each row runs twice against the same device, first as plain text and then with --json. The
    // two forms escape the controls differently, and neither may let one through.
    QFETCH(CraftedDevice::Payloads, payloads);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, shown);
    CraftedDevice device(payloads);
    QVERIFY(device.ok());
    const Run r = cli(QStringList{"--port", device.port(), "--timeout", "2"} + args);
    QVERIFY2(r.status == status, qPrintable(QString("status %1, stderr: %2").arg(r.status).arg(r.err)));
    // The text is expected on the stream that fits the outcome, but the check for control
    // characters below covers both streams in either case.
    QVERIFY2((status == 0 ? r.out : r.err).contains(shown), qPrintable(r.out + r.err));
    QVERIFY2(!has_terminal_controls(r.out) && !has_terminal_controls(r.err), qPrintable(r.out + r.err));

    // --json carries the same text, escaped as JSON, and reads back exactly.
    const Run j = cli(QStringList{"--port", device.port(), "--timeout", "2", "--json"} + args);
    QCOMPARE(j.status, status);
    QVERIFY2(!has_terminal_controls(j.out) && !has_terminal_controls(j.err), qPrintable(j.out));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(j.out.toUtf8(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError && doc.isObject(), qPrintable(j.out));
    QVERIFY2(j.out.count('\n') == 1, qPrintable(j.out));  // one object
    if (status != 0) QCOMPARE(doc["exit_status"].toInt(), status);
    QVERIFY2(j.out.contains("\\u001b]0;pwned\\u0007"), qPrintable(j.out));
}

void TestCli::shell_raw_prints_the_device_bytes() {
    CraftedDevice device({{SHELL, text_answer("o", HOSTILE)}});
    QVERIFY(device.ok());
    // QProcess is used directly so that the output is compared as bytes, before anything decodes
    // it. --raw is the one way to ask for the device's text unescaped.
    QProcess p;
    p.start(QStringLiteral(TW_CLI_PATH), {"shell", "--raw", "x", "--port", device.port()});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 0);
    // The 0x9b character is two bytes in UTF-8, as it was in the CBOR text, so it must arrive as
    // those two bytes and not as one.
    QCOMPARE(p.readAllStandardOutput(), HOSTILE.toUtf8());
}

// One unreadable field must not hide the others: "small" follows the bad "v" and is still printed.
// The exit status is 5 all the same, so a script notices that the result is incomplete.
void TestCli::statistics_show_the_readable_fields_and_name_the_bad_one() {
    CraftedDevice device({{STAT, cbor_map([](QCborStreamWriter& w) {
                               w.append(QLatin1String("name"));
                               w.append(QLatin1String("g"));
                               w.append(QLatin1String("fields"));
                               w.startMap();
                               w.append(QLatin1String("big"));
                               // The largest unsigned 64-bit value, 2^64 - 1. Read as a signed
                               // number it would show as -1.
                               w.append(std::numeric_limits<quint64>::max());
                               w.append(QLatin1String("v"));
                               w.append(QLatin1String("text"));
                               w.append(QLatin1String("small"));
                               // 2^63 is one more than a signed 64-bit integer can hold, so it is
                               // the smallest value that goes wrong if the sign is mishandled.
                               w.append(quint64(1) << 63);
                               w.endMap();
                           })}});
    QVERIFY(device.ok());
    const Run r = cli({"--port", device.port(), "stat", "g"});
    QCOMPARE(r.status, 5);
    QCOMPARE(r.out, "big: 18446744073709551615\nsmall: 9223372036854775808\n");
    QVERIFY2(r.err.contains("fields that are not integers: 'v' (a text)"), qPrintable(r.err));
    QCOMPARE(r.err.count('\n'), 1);

    const Run j = cli({"--port", device.port(), "stat", "g", "--json"});
    QCOMPARE(j.status, 5);
    // Compared as text, since QJsonDocument keeps numbers of this size as doubles and would hide a
    // rounding. The parsed document serves only for the small number and the list of names below.
    QVERIFY2(j.out.contains("\"fields\": {\"big\": 18446744073709551615, \"small\": 9223372036854775808}"),
             qPrintable(j.out));
    const QJsonDocument doc = QJsonDocument::fromJson(j.out.toUtf8());
    QCOMPARE(doc["exit_status"].toInt(), 5);
    QCOMPARE(doc["unreadable"].toArray(), QJsonArray{"v"});
}

void TestCli::json_integers_are_exact() {
    CraftedDevice device({{PARAMS, cbor_map([](QCborStreamWriter& w) {
                               w.append(QLatin1String("buf_size"));
                               // The first whole number that a double cannot hold: by way of a
                               // double it would be printed as 9007199254740992.
                               w.append(qint64(9007199254740993));  // 2^53 + 1
                               w.append(QLatin1String("buf_count"));
                               w.append(std::numeric_limits<qint64>::max());
                           })},
                          {SHELL, cbor_map([](QCborStreamWriter& w) {
                               w.append(QLatin1String("o"));
                               w.append(QLatin1String(""));
                               w.append(QLatin1String("ret"));
                               // The most negative value has no positive counterpart in 64 bits,
                               // so code that negates it to print it would overflow. Being
                               // non-zero, it also makes the shell command a failure, with status
                               // 6.
                               w.append(std::numeric_limits<qint64>::min());
                           })}});
    QVERIFY(device.ok());
    const Run params = cli({"--port", device.port(), "--json", "params"});
    QCOMPARE(params.status, 0);
    QCOMPARE(params.out, "{\"buf_size\": 9007199254740993, \"buf_count\": 9223372036854775807}\n");
    const Run shell = cli({"--port", device.port(), "--json", "shell", "x"});
    QCOMPARE(shell.status, 6);
    QVERIFY2(shell.out.contains("\"ret\": -9223372036854775808"), qPrintable(shell.out));
}

void TestCli::exit_statuses_data() {
    QTest::addColumn<CraftedDevice::Payloads>("payloads");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("stderr_has");
    // This device answers "x" whatever it is sent, so "echo x" succeeds and "echo y" gets a wrong
    // answer from the same payload.
    const CraftedDevice::Payloads echo_ok{{ECHO, text_answer("r", "x")}};
    QTest::newRow("0 success") << echo_ok << QStringList{"echo", "x"} << 0 << "";
    QTest::newRow("2 usage") << echo_ok << QStringList{"echo"} << 2 << "usage: echo TEXT";
    QTest::newRow("2 unknown option") << echo_ok << QStringList{"--frobnicate", "echo", "x"} << 2 << "frobnicate";
    // The row brings its own --port, and exit_statuses() then leaves out the crafted device's
    // port.
    QTest::newRow("3 port") << echo_ok << QStringList{"--port", "/dev/tw-none", "echo", "x"} << 3 << "/dev/tw-none";
    QTest::newRow("4 no answer") << CraftedDevice::Payloads{} << QStringList{"echo", "x"} << 4 << "no answer";
    QTest::newRow("5 error response") << CraftedDevice::Payloads{{ECHO, cbor_map([](QCborStreamWriter& w) {
                                                                      w.append(QLatin1String("rc"));
                                                                      w.append(8);
                                                                  })}}
                                      << QStringList{"echo", "x"} << 5 << "error: rc 8: not supported";
    QTest::newRow("5 wrong answer") << echo_ok << QStringList{"echo", "y"} << 5 << "echoed \"x\"";
    // Written as raw bytes because QCborStreamWriter encodes a QString as UTF-8 and so could not
    // produce this text.
    QTest::newRow("5 answer that cannot be read: not UTF-8")
        << CraftedDevice::Payloads{{ECHO, QByteArray("\xa1\x61r\x62\xff\xfe")}} << QStringList{"echo", "x"} << 5
        << "cannot be read: Malformed response: a text in the payload is not UTF-8";
    // 3000 arrays, each inside the one before, around a single value. A reader that recurses
    // without a limit could exhaust its stack here; the CLI must refuse the answer with an error
    // instead. The last byte is made with a count because a "\0" literal would give an empty
    // QByteArray.
    QTest::newRow("5 answer that cannot be read: nesting")
        << CraftedDevice::Payloads{{ECHO, QByteArray("\xa1\x61r") + QByteArray(3000, '\x81') + QByteArray(1, '\0')}}
        << QStringList{"echo", "x"} << 5 << "too deeply nested";
    // 32 bytes of 0xee are the 64 digits 'e' that the command asks for, so the image is in the
    // list. It is not pending, though, and finding the hash alone must not pass for success.
    QTest::newRow("5 confirm that did not take")
        << CraftedDevice::Payloads{{IMAGES, image_list("1.0.0", QByteArray(32, '\xee'), false)}}
        << QStringList{"confirm", QString(64, 'e')} << 5 << "does not show image " + QString(64, 'e');
    // The same image, now pending. The hash is given in capitals, which must match as well.
    QTest::newRow("0 confirm that took") << CraftedDevice::Payloads{{IMAGES,
                                                                     image_list("1.0.0", QByteArray(32, '\xee'), true)}}
                                         << QStringList{"confirm", QString(64, 'E')} << 0 << "";
    QTest::newRow("6 shell command failed") << CraftedDevice::Payloads{{SHELL, cbor_map([](QCborStreamWriter& w) {
                                                                            w.append(QLatin1String("o"));
                                                                            w.append(QLatin1String("nope\n"));
                                                                            w.append(QLatin1String("ret"));
                                                                            w.append(-8);
                                                                        })}}
                                            << QStringList{"shell", "x"} << 6 << "returned ENOEXEC (-8)";
}

void TestCli::exit_statuses() {
    QFETCH(CraftedDevice::Payloads, payloads);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, stderr_has);
    CraftedDevice device(payloads);
    QVERIFY(device.ok());
    // Naming the port twice would leave open which one counts, so a row's own --port replaces the
    // device's.
    const QStringList port = args.contains("--port") ? QStringList{} : QStringList{"--port", device.port()};
    const Run r = cli(port + QStringList{"--timeout", "0.5"} + args);
    QVERIFY2(r.status == status, qPrintable(QString("status %1, stderr: %2").arg(r.status).arg(r.err)));
    QVERIFY2(r.err.contains(stderr_has), qPrintable(r.err));
    // The rest concerns errors only: one line on standard error, and the same message inside the
    // JSON object.
    if (status == 0) return;
    QCOMPARE(r.err.count('\n'), 1);
    // With --json the same error as one object on standard output as well.
    const Run j = cli(port + QStringList{"--timeout", "0.5", "--json"} + args);
    QCOMPARE(j.status, status);
    const QJsonDocument doc = QJsonDocument::fromJson(j.out.toUtf8());
    QVERIFY2(doc.isObject(), qPrintable(j.out));
    QCOMPARE(doc["exit_status"].toInt(), status);
    QVERIFY2(doc["error"].toString().contains(stderr_has), qPrintable(j.out));
}

void TestCli::help_and_readme_agree_on_the_exit_statuses() {
    const Run help = cli({"--help"});
    QCOMPARE(help.status, 0);
    QFile readme(QStringLiteral(TW_FIXTURES_DIR "/../../README.md"));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    // simplified() turns each run of whitespace, line breaks included, into one space, so a phrase
    // is found even where the text wraps.
    const QString text = QString::fromUtf8(readme.readAll()).simplified();
    const QString help_text = help.out.simplified();
    // Each entry is one digit, a space and the meaning. The loop below cuts them apart at fixed
    // positions, so a status of two digits would need a change there.
    const QStringList meanings{"0 success",
                               "1 other failure",
                               "2 usage",
                               "3 port, or the device went away",
                               "4 no answer",
                               "5 an error response, a wrong answer, or an answer that cannot be read",
                               "6 the shell command failed",
                               "7 update: a tracker failed or was stopped"};
    for (const QString& meaning : meanings) {
        QVERIFY2(help_text.contains(meaning), qPrintable(meaning));
        // The README may use either order: for "2 usage" both "usage (2)" and "2 (usage)" are
        // accepted.
        QVERIFY2(text.contains(meaning.mid(2) + " (" + meaning.left(1) + ")") ||
                     text.contains(meaning.left(1) + " (" + meaning.mid(2) + ")"),
                 qPrintable("README: " + meaning));
    }
    // The fleet command's own help names the command in its usage line.
    const Run update_help = cli({"update", "--help"});
    QCOMPARE(update_help.status, 0);
    QVERIFY2(update_help.out.section('\n', 0, 0).endsWith(" update [options]"), qPrintable(update_help.out));
}

void TestCli::global_options_before_or_after_the_command() {
    QTemporaryDir dir;
    const QString log = dir.filePath("run.log");
    // All options follow the command here, while most other tests put --port in front. The log
    // file shows that --log-file took effect from this position too.
    const Run after = cli({"echo", "hi", "--json", "--port", _sim.port(), "--log-file", log});
    QCOMPARE(after.status, 0);
    QCOMPARE(after.out, "{\"r\": \"hi\"}\n");
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString lines = QString::fromUtf8(file.readAll());
    QVERIFY2(lines.contains("INFO:trailwren-cli:trailwren-cli echo hi on " + _sim.port()), qPrintable(lines));
    QVERIFY2(lines.contains("DEBUG:smp.packet:Response"), qPrintable(lines));

    // The expected version is read from the file in the build directory, so a new release needs no
    // change in this test.
    QFile version_file(QStringLiteral(TW_BUILD_BIN_DIR "/VERSION"));
    QVERIFY(version_file.open(QIODevice::ReadOnly));
    const Run version = cli({"--version"});
    QCOMPARE(version.status, 0);
    QCOMPARE(version.out, "trailwren-cli " + QString::fromUtf8(version_file.readAll()).trimmed() + "\n");
}

// Two virtual trackers, started out of order: listed by serial number, as update takes them.
void TestCli::list_shows_the_attached_trackers() {
    SimProcess later;
    QVERIFY2(later.start({{"serial", "TW000090"}}), qPrintable(later.error()));
    // The second tracker is given the first one's ports file, so both are entered in one file and
    // a single exported setting makes the CLI find them.
    SimProcess earlier(later.ports_file());
    QVERIFY2(earlier.start({{"serial", "TW000010"}}), qPrintable(earlier.error()));
    later.export_ports_env();

    const Run table = cli({"list"});
    QCOMPARE(table.status, 0);
    QStringList lines;
    // The columns are padded to line up. Collapsing the spaces lets a whole row be compared
    // without knowing the widths.
    for (const QString& line : table.out.split('\n', Qt::SkipEmptyParts)) lines << line.simplified();
    QCOMPARE(lines.value(0), "SERIAL PORT VIRTUAL");
    const qsizetype first = lines.indexOf("TW000010 " + earlier.port() + " yes");
    // Index 0 is the heading and -1 means not found, so the first tracker must come after 0. The
    // second must follow directly, which proves the order by serial number rather than by start.
    QVERIFY2(first > 0 && lines.indexOf("TW000090 " + later.port() + " yes") == first + 1, qPrintable(table.out));

    const Run json = cli({"--json", "list"});
    QCOMPARE(json.status, 0);
    QJsonArray listed;
    // Real trackers plugged into the machine that runs the test are listed too, so they are left
    // out before the exact comparison.
    for (const QJsonValue& entry : QJsonDocument::fromJson(json.out.toUtf8())["trackers"].toArray())
        if (entry["virtual"].toBool()) listed << entry;
    QCOMPARE(listed, (QJsonArray{QJsonObject{{"serial", "TW000010"}, {"port", earlier.port()}, {"virtual", true}},
                                 QJsonObject{{"serial", "TW000090"}, {"port", later.port()}, {"virtual", true}}}));

    // It needs no port, and takes none.
    QCOMPARE(cli({"list", "--port", later.port()}).status, 2);
}

// The options as update --help lists them (Qt's own --help-all aside), each described in the
// manual page.
void TestCli::every_update_option_is_in_the_man_page() {
    const Run help = cli({"update", "--help"});
    QCOMPARE(help.status, 0);
    QFile page(QStringLiteral(TW_FIXTURES_DIR "/../../packaging/man/trailwren-cli.1"));
    QVERIFY(page.open(QIODevice::ReadOnly));
    const QString man = QString::fromUtf8(page.readAll());
    // Takes the long name from the option column: two spaces, perhaps a short form such as "-h, ",
    // then the name. The line "  -h, --help" gives "help". Options mentioned inside a description
    // do not match, since the pattern is tied to the start of the line.
    static const QRegularExpression option_column(R"(^  (?:-\w, )?--([a-z-]+))", QRegularExpression::MultilineOption);
    QStringList options;
    for (auto it = option_column.globalMatch(help.out); it.hasNext();) options << it.next().captured(1);
    options.removeAll("help-all");
    // If the layout of the help changed and the pattern found nothing, the loop below would pass
    // without checking an option. A minimum number of matches rules that out.
    QVERIFY2(options.size() >= 15, qPrintable(help.out));
    for (const QString& option : options) {
        // The manual page writes each hyphen with a backslash, so "--log-file" is looked up as
        // "\-\-log\-file". The option is copied first because replace() changes the string it is
        // called on.
        const QString escaped = "\\-\\-" + QString(option).replace('-', "\\-");
        // Only a line that starts with a bold font macro counts as an entry, not a mention in
        // running text. The lookahead refuses a longer name: an option "log" is not satisfied by
        // "\-\-log\-file", where a backslash follows.
        QVERIFY2(QRegularExpression("^\\.(?:B|BI|BR) (?:.* )?" + QRegularExpression::escape(escaped) + "(?![\\w\\\\])",
                                    QRegularExpression::MultilineOption)
                     .match(man)
                     .hasMatch(),
                 qPrintable("--" + option + " has no entry in the manual page"));
    }
}

// These tests open no window, so a main function without a GUI application is enough and no
// display is needed.
QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
