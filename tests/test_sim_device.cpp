// The virtual tracker over its pty, driven by a minimal client of our own (framing + header),
// so the simulator is checked independently of the application's SMP client.

#include "support/sim_process.h"

#include "device/ports/serial_ports.h"

#include "smp/framing.h"
#include "smp/packet.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSerialPort>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// How long an answer may take: generous, as a loaded machine delays the simulator; a wait
// for an answer ends as soon as it is there.
constexpr int ANSWER_WAIT_MS = 10000;

// A file that can't be opened gives an empty array, not an error, so a test that needs the content
// has to check for that or fail later on.
QByteArray fixture(const QString& name) {
    QFile f(QStringLiteral(TW_FIXTURES_DIR "/images/") + name);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// The image hash as the manifest records it, in hex. This is what the device reports and what
// marks an image; it is not the SHA-256 over the whole file that upload() sends as `sha`. Empty if
// the manifest or the entry is missing.
QString manifest_hash(const QString& file) {
    QFile f(QStringLiteral(TW_FIXTURES_DIR "/images/manifest.json"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const auto& v : QJsonDocument::fromJson(f.readAll())["images"].toArray())
        if (v.toObject().value(QLatin1String("file")).toString() == file)
            return v.toObject().value(QLatin1String("sha256_hash_tlv")).toString();
    return {};
}

// One request at a time over the pty, blocking with generous bounds.
class MiniClient {
public:
    bool open(const QString& name) {
        _port.setPortName(name);
        // A pty does not pace bytes by this rate; the simulator's own `--baud` option does that.
        _port.setBaudRate(921600);
        return _port.open(QIODevice::ReadWrite);
    }
    void close() { _port.close(); }

    // Sends one request and reads until the answer with its sequence and group is there. Frames
    // that don't match are skipped, and silence up to the timeout gives no value. An error
    // response is still an answer: callers look for `rc` or `err` in its payload.
    std::optional<smp::Packet> exchange(smp::Op op, quint16 group, quint8 command, const QCborMap& body,
                                        int timeout_ms = ANSWER_WAIT_MS, quint8 version = smp::SMP_V1) {
        smp::Header h;
        h.version = version;
        h.op = op;
        h.group = group;
        h.command = command;
        // Starts at 1 and wraps from 255 to 0. The number tells a late answer to a request that
        // timed out from the answer to this one, so a test may go on using the client after a
        // silence.
        h.sequence = ++_seq;
        _port.write(smp::encode_frames(smp::encode_packet(h, body.toCborValue().toCbor())));
        // There is no event loop running here to send the buffered bytes.
        _port.flush();
        // The simulator's answer ops as numbers, not through the client's code: read 0 -> 1, write 2 -> 3.
        const int answer_op = int(op) == 2 ? 3 : 1;
        QDeadlineTimer deadline(timeout_ms);
        while (!deadline.hasExpired()) {
            // One read can complete no frame or several; a partial one stays in the decoder for
            // the next round.
            for (const auto& raw : _decoder.feed(read_some(deadline))) {
                const auto p = smp::decode_packet(raw);
                if (p && p->header.sequence == h.sequence && p->header.group == group) {
                    if (int(p->header.op) != answer_op) {  // fails the test even where no answer is expected
                        QTest::qFail(qPrintable(QStringLiteral("answer with op %1 to a request with op %2")
                                                    .arg(int(p->header.op))
                                                    .arg(int(op))),
                                     __FILE__, __LINE__);
                        return std::nullopt;
                    }
                    return p;
                }
            }
        }
        return std::nullopt;
    }
    // The response map, or an empty map with `ok` false on no answer.
    QCborMap request(smp::Op op, quint16 group, quint8 command, const QCborMap& body = {}, bool* ok = nullptr,
                     int timeout_ms = ANSWER_WAIT_MS, quint8 version = smp::SMP_V1) {
        // `ok` tells silence from an answer: a payload that is no CBOR map also gives an empty
        // map, but with `ok` true. Tests that expect silence set `ok` to true beforehand, or know
        // it to be true, so that false must come from here.
        const auto p = exchange(op, group, command, body, timeout_ms, version);
        if (ok) *ok = p.has_value();
        return p ? QCborValue::fromCbor(p->payload).toMap() : QCborMap{};
    }
    QCborMap shell_exec(const QString& line) {
        // The whole line goes as one `argv` element, spaces included. The answer has the output in
        // `o` and the command's result in `ret`; `rc` appears when the request itself is refused.
        return request(smp::Op::Write, 9, 0, QCborMap{{"argv", QCborArray{line}}});
    }
    // The plain console: writes the line, collects until the prompt follows the output.
    QString console(const QString& line, const QString& prompt = "uart:~$ ", int timeout_ms = ANSWER_WAIT_MS) {
        // Text decoded earlier, such as a banner or log lines, would otherwise come before the
        // echo in the result.
        _decoder.take_text();
        _port.write((line + "\n").toUtf8());
        _port.flush();
        QByteArray text;
        QDeadlineTimer deadline(timeout_ms);
        // The prompt has to be at the very end, so output that goes on is still collected. On a
        // timeout the text so far is returned, which is empty for a silent device.
        while (!deadline.hasExpired() && !text.endsWith(prompt.toUtf8())) {
            _decoder.feed(read_some(deadline));
            text += _decoder.take_text();
        }
        return QString::fromUtf8(text);
    }
    // Listens for the full time without sending anything, so it can also show that a text does not
    // come. Frames decoded meanwhile are discarded.
    QByteArray console_text(int wait_ms) {
        QDeadlineTimer deadline(wait_ms);
        QByteArray text;
        while (!deadline.hasExpired()) {
            _decoder.feed(read_some(deadline));
            text += _decoder.take_text();
        }
        return text;
    }
    const smp::FrameDecoder& decoder() const { return _decoder; }

    // Image upload in chunks of `chunk` bytes; returns the rc of the first error response, -1 on
    // silence, 0 when the whole image went through.
    int upload(const QByteArray& image, int chunk = 256, bool with_sha = true) {
        qint64 off = 0;
        while (off < image.size()) {
            QCborMap body{{"off", off}, {"data", image.mid(off, chunk)}};
            // Only the first chunk carries the image number, the total length and the hash; the
            // later ones have just offset and data.
            if (off == 0) {
                body[QLatin1String("image")] = 0;
                body[QLatin1String("len")] = image.size();
                if (with_sha) body[QLatin1String("sha")] = QCryptographicHash::hash(image, QCryptographicHash::Sha256);
            }
            bool ok = false;
            const QCborMap r = request(smp::Op::Write, 1, 1, body, &ok);
            if (!ok) return -1;
            // Success may leave `rc` out, so a missing one counts as 0.
            if (r.value(QLatin1String("rc")).toInteger(0) != 0) return int(r.value(QLatin1String("rc")).toInteger());
            // The device's offset decides what is sent next, not the size of the chunk. With
            // chunks of 300 the offsets go 0, 300, 600 as long as the device takes each one whole;
            // mid() shortens the last chunk by itself.
            off = r.value(QLatin1String("off")).toInteger();
        }
        return 0;
    }
    // Silence gives an empty array, as does an answer without `images`, which lets a caller poll a
    // device that is restarting.
    QCborArray images(int timeout_ms = ANSWER_WAIT_MS) {
        return request(smp::Op::Read, 1, 0, {}, nullptr, timeout_ms).value(QLatin1String("images")).toArray();
    }

private:
    QByteArray read_some(const QDeadlineTimer& deadline) {
        // waitForReadyRead waits for new data, so bytes already in the buffer have to be read
        // without it.
        if (_port.bytesAvailable() == 0)
            _port.waitForReadyRead(int(qBound(qint64(1), deadline.remainingTime(), qint64(50))));
        return _port.readAll();
    }
    QSerialPort _port;
    // Kept for the life of the client, because a frame or a console line may be spread over
    // several reads and several calls.
    smp::FrameDecoder _decoder;
    quint8 _seq = 0;
};

// An empty map means that the slot has no entry; values read from it are then 0, false or an empty
// text.
QCborMap entry_in_slot(const QCborArray& images, int slot) {
    for (const auto& v : images)
        if (v.toMap().value(QLatin1String("slot")).toInteger() == slot) return v.toMap();
    return {};
}

// The app reads a version from the answer's second line in both transports (the console's
// answer trimmed at both ends first, the SMP output as it comes).
QString second_line(const QString& answer) {
    // "\r\n" comes first in the pattern so that it counts as one line end. Tried as "\r" and then
    // "\n", it would put an empty line between the two and shift the value away from index 1.
    const QStringList lines = answer.split(QRegularExpression("\r\n|\r|\n"));
    return lines.size() >= 2 ? lines[1] : QString();
}

}  // namespace

// Each test, and each row of a data-driven one, starts a simulator with its own scenario, so no
// device state passes from one to the next.
class TestSimDevice : public QObject {
    Q_OBJECT

private slots:
    void os_commands_and_error_forms();
    void real_client_frames_are_answered();
    // QtTest does not run a slot ending in `_data` as a test; it calls it to get the rows for the
    // slot of the same name without the ending.
    void image_update_across_reset_data();
    void image_update_across_reset();
    void boot_keeps_early_frames_data();
    void boot_keeps_early_frames();
    void waiting_requests_are_bounded_by_the_buffers();
    void upload_fails_the_first_n_times();
    void held_upload_waits_for_the_release();
    void paced_line_carries_everything();
    void shell_answers_parse_alike_on_both_transports_data();
    void shell_answers_parse_alike_on_both_transports();
    void file_commands_apply_uploaded_files();
    void configuration_groups_and_values();
    void feature_switches();
    void line_faults();
    void uart_switch_reenumerates_and_reaches_ble();
    void port_that_never_returns();
    void ends_without_leftovers();
    void listed_by_the_applications_enumeration();
};

void TestSimDevice::os_commands_and_error_forms() {
    SimProcess sim;
    // Values of the scenario that the device must report back; the buffer size also sets the limit
    // tried below.
    QVERIFY2(sim.start({{"buf_size", 2048}, {"buf_count", 2}}), qPrintable(sim.error()));
    MiniClient c;
    QVERIFY(c.open(sim.port()));
    QCOMPARE(c.request(smp::Op::Write, 0, 0, {{"d", "Connection test ok"}}).value(QLatin1String("r")).toString(),
             QString("Connection test ok"));
    const QCborMap params = c.request(smp::Op::Read, 0, 6);
    QCOMPARE(params.value(QLatin1String("buf_size")).toInteger(), 2048);
    QCOMPARE(params.value(QLatin1String("buf_count")).toInteger(), 2);
    // A request the buffer cannot hold goes unanswered
    bool ok = true;
    // 2100 characters are more than the 2048-byte buffer by themselves. The short timeout is
    // enough, as silence is the expected result.
    c.request(smp::Op::Write, 0, 0, {{"d", QString(2100, 'x')}}, &ok, 500);
    QVERIFY(!ok);
    // The simulator's stderr comes through another channel than the pty, so the message may show
    // up a little later.
    QTRY_VERIFY_WITH_TIMEOUT(sim.stderr_text().contains("larger than the device buffer of 2048"), 5000);
    // Close to the limit but inside it: 8 bytes of SMP header, 6 of CBOR around the text and the
    // 2000 characters make 2014. It also shows that the device goes on after the request it
    // dropped.
    QCOMPARE(c.request(smp::Op::Write, 0, 0, {{"d", QString(2000, 'x')}}).value(QLatin1String("r")).toString().size(),
             2000);
    // Unknown command: v1 answers rc, v2 answers err {group, rc}
    QCOMPARE(c.request(smp::Op::Read, 0, 42).value(QLatin1String("rc")).toInteger(), 8);
    // The same kind of failure in protocol version 2: the error is nested with the group it
    // belongs to, and no `rc` may stand beside it at the top.
    const QCborMap v2 = c.request(smp::Op::Read, 2, 0, {{"name", "nope"}}, nullptr, 3000, smp::SMP_V2);
    QCOMPARE(v2.value(QLatin1String("err")).toMap().value(QLatin1String("group")).toInteger(), 2);
    QCOMPARE(v2.value(QLatin1String("err")).toMap().value(QLatin1String("rc")).toInteger(), 5);
    QVERIFY(!v2.contains(QStringLiteral("rc")));
}

// Replays recorded request lines byte for byte, so the simulator has to read framing that neither
// MiniClient nor the application's encoder produced. The answers are checked against the header of
// the recorded packet.
void TestSimDevice::real_client_frames_are_answered() {
    QFile f(QStringLiteral(TW_FIXTURES_DIR "/smp/real-client-requests.json"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QJsonObject clients = QJsonDocument::fromJson(f.readAll())["clients"].toObject();
    for (const QString& name : clients.keys()) {
        // One simulator for each recorded client, so an upload in one session starts without the
        // state another has left.
        SimProcess sim;
        QVERIFY2(sim.start(), qPrintable(sim.error()));
        QSerialPort port(sim.port());
        QVERIFY(port.open(QIODevice::ReadWrite));
        smp::FrameDecoder decoder;
        for (const auto& v : clients[name].toArray()) {
            // The packet is recorded whole beside its lines; here it only tells which sequence,
            // group and op the answer must fit.
            const auto expected = smp::decode_packet(
                QByteArray::fromHex(v.toObject().value(QLatin1String("smp_packet_hex")).toString().toLatin1()));
            QVERIFY(expected);
            for (const auto& line : v.toObject().value(QLatin1String("lines_hex")).toArray())
                port.write(QByteArray::fromHex(line.toString().toLatin1()));
            port.flush();
            // The next request is sent only after this answer, so the recorded order holds and at
            // most one request is waiting.
            std::optional<smp::Packet> answer;
            QDeadlineTimer deadline(ANSWER_WAIT_MS);
            while (!answer && !deadline.hasExpired()) {
                port.waitForReadyRead(50);
                // A frame that does not decode leaves `answer` empty and the loop goes on waiting.
                for (const auto& raw : decoder.feed(port.readAll())) answer = smp::decode_packet(raw);
            }
            QVERIFY2(answer, qPrintable(name));
            QCOMPARE(answer->header.sequence, expected->header.sequence);
            QCOMPARE(answer->header.group, expected->header.group);
            // The response op is the request's plus one: 0 gives 1, and 2 gives 3.
            QCOMPARE(int(answer->header.op), int(expected->header.op) == 2 ? 3 : 1);
            const QCborMap m = QCborValue::fromCbor(answer->payload).toMap();
            // Every request of these sessions is a valid one (echo, params, a full upload).
            QVERIFY2(m.value(QLatin1String("rc")).toInteger(0) == 0 || expected->header.command == 6,
                     qPrintable(name + ": " + m.toCborValue().toDiagnosticNotation()));
        }
    }
}

void TestSimDevice::image_update_across_reset_data() {
    QTest::addColumn<QJsonObject>("controller");
    QTest::addColumn<bool>("ble");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("running_after");  // version in slot 0 after the reset
    QTest::addColumn<bool>("new_hash_runs");
    QTest::newRow("nRF9151") << QJsonObject{} << false << "app_1.3.0.bin"
                             << "1.3.0" << true;
    QTest::newRow("BLE") << QJsonObject{} << true << "app_2.0.1.bin"
                         << "2.0.1" << true;
    QTest::newRow("build number reported") << QJsonObject{} << false << "app_1.2.3+45.bin"
                                           << "1.2.3.45" << true;
    QTest::newRow("zero build forced") << QJsonObject{{"always_report_build", true}} << false << "app_1.3.0.bin"
                                       << "1.3.0.0" << true;
    // The reset goes through but the old image still runs, so version and hash in slot 0 must both
    // stay the old ones.
    QTest::newRow("swap does not take") << QJsonObject{{"swap_fails", true}} << false << "app_1.3.0.bin"
                                        << "1.0.0" << false;
}

// The full path of an update: upload to slot 1, mark it by its hash, reset, then look at what runs
// in slot 0. The same steps serve both controllers; only the scenario key and the UART switch
// differ.
void TestSimDevice::image_update_across_reset() {
    QFETCH(QJsonObject, controller);
    QFETCH(bool, ble);
    QFETCH(QString, file);
    QFETCH(QString, running_after);
    QFETCH(bool, new_hash_runs);
    // The running version is the same in all rows, so that the old image can be recognised after
    // the reset, in slot 0 or in slot 1.
    controller["version"] = "1.0.0";
    SimProcess sim;
    QVERIFY2(sim.start({{ble ? "ble" : "user", controller}, {"reset_quiet_ms", 200}}), qPrintable(sim.error()));
    // The tracker starts on the nRF9151. The switch takes the port away for a moment, so it must
    // be back before the client opens it.
    if (ble) {
        QCOMPARE(sim.switch_uart(0x66), QString("ok"));
        QVERIFY(!sim.wait_for_port().isEmpty());
    }
    const QByteArray image = fixture(file);
    const QByteArray tlv_hash = QByteArray::fromHex(manifest_hash(file).toLatin1());
    // Stops here if a fixture or its manifest entry is missing: both helpers return empty values
    // then. A SHA-256 hash has 32 bytes, 64 hex digits in the manifest.
    QVERIFY(!image.isEmpty() && tlv_hash.size() == 32);

    MiniClient c;
    QVERIFY(c.open(sim.port()));
    QCOMPARE(c.upload(image, 300), 0);
    const QCborMap uploaded = entry_in_slot(c.images(), 1);
    QCOMPARE(uploaded.value(QLatin1String("hash")).toByteArray().toHex(), tlv_hash.toHex());
    // An upload alone changes nothing about the next start; the image becomes pending through the
    // write that follows.
    QVERIFY(!uploaded.value(QLatin1String("pending")).toBool());

    const QCborMap written = c.request(smp::Op::Write, 1, 0, {{"hash", tlv_hash}, {"confirm", true}});
    QVERIFY(
        entry_in_slot(written.value(QLatin1String("images")).toArray(), 1).value(QLatin1String("pending")).toBool());
    // An unknown hash is refused
    QCOMPARE(c.request(smp::Op::Write, 1, 0, {{"hash", QByteArray(32, 'x')}, {"confirm", true}})
                 .value(QLatin1String("rc"))
                 .toInteger(),
             5);

    // The reset is answered before the device goes quiet, so its answer can be required.
    bool ok = false;
    c.request(smp::Op::Write, 0, 5, {}, &ok);
    QVERIFY(ok);
    // The 100 ms fit into the 200 ms of `reset_quiet_ms`, so the request ends while the device is
    // still away.
    c.request(smp::Op::Write, 0, 0, {{"d", "quiet?"}}, &ok, 100);
    QVERIFY2(!ok, "a resetting device answers nothing");
    // Filled inside the polled condition below, so the checks after it use the very answer that
    // ended the polling.
    QCborMap slot0;
    // Polled with short requests: the device answers none until it is back.
    QTRY_VERIFY_WITH_TIMEOUT(!(slot0 = entry_in_slot(c.images(1000), 0)).isEmpty(), 30000);
    QCOMPARE(slot0.value(QLatin1String("version")).toString(), running_after);
    // Compares the two truths: the new hash must be in slot 0 where the swap takes, and must not
    // be there where it fails.
    QCOMPARE(slot0.value(QLatin1String("hash")).toByteArray() == tlv_hash, new_hash_runs);
    QVERIFY(slot0.value(QLatin1String("active")).toBool());
    if (new_hash_runs) {
        QVERIFY(slot0.value(QLatin1String("confirmed")).toBool());
        // The two images have changed places: the one that ran before is now in slot 1.
        QCOMPARE(entry_in_slot(c.images(), 1).value(QLatin1String("version")).toString(),
                 QString(ble ? "1.0.0" : "1.0.0"));
    }
}

// A reset with a marked image: the bootloader swaps, waits for recovery, then the application
// starts and prints its banner. A frame sent while the bootloader runs keeps it in recovery.
void TestSimDevice::boot_keeps_early_frames_data() {
    QTest::addColumn<QString>("banner");  // "default": the scenario leaves it out
    QTest::addColumn<bool>("speak_early");
    QTest::newRow("listening: the banner after the swap") << "default" << false;
    QTest::newRow("listening, no banner") << "" << false;
    QTest::newRow("an echo during the swap: recovery") << "default" << true;
}
// Runs the same update with two behaviours of the client while the device starts, silent listening
// or an early echo. The echo leaves the device in the recovery bootloader, which the later checks
// tell from the application by the missing banner and by a command it does not know.
void TestSimDevice::boot_keeps_early_frames() {
    QFETCH(QString, banner);
    QFETCH(bool, speak_early);
    QJsonObject boot{{"app_ms", 300}, {"swap_ms", 700}, {"recovery_window_ms", 200}};
    // For "default" the key is left out of the scenario; any other value is passed on as it is.
    if (banner != "default") boot["banner"] = banner;
    SimProcess sim;
    QVERIFY2(sim.start({{"user", QJsonObject{{"version", "1.0.0"}}}, {"boot", boot}}), qPrintable(sim.error()));
    const QByteArray image = fixture("app_2.0.1.bin");
    const QByteArray tlv_hash = QByteArray::fromHex(manifest_hash("app_2.0.1.bin").toLatin1());
    MiniClient c;
    QVERIFY(c.open(sim.port()));
    QCOMPARE(c.upload(image, 300), 0);
    c.request(smp::Op::Write, 1, 0, {{"hash", tlv_hash}, {"confirm", true}});
    bool ok = false;
    c.request(smp::Op::Write, 0, 5, {}, &ok);
    QVERIFY(ok);
    if (speak_early) {
        // Sent right after the reset was answered and over after 200 ms, well inside the 700 ms of
        // the swap.
        c.request(smp::Op::Write, 0, 0, {{"d", "early"}}, &ok, 200);
        QVERIFY2(!ok, "the bootloader answers nothing");
    }
    // Swap 700 + window 200, then the application after 300 + 700: about 1 s in all.
    const QByteArray text = c.console_text(2500);
    const bool banner_came = text.contains("*** Booting ");
    // The banner needs both a scenario that prints one and a client that kept quiet.
    QCOMPARE(banner_came, banner == "default" && !speak_early);
    // Exactly one frame: the echo is the only thing sent between the reset and this point.
    QCOMPARE(sim.stderr_text().contains("bootloader kept 1 frame(s)"), speak_early);
    // Answered by the application and by the recovery bootloader alike, so this shows only that
    // the device is back.
    const QCborMap echo = c.request(smp::Op::Write, 0, 0, {{"d", "back"}}, &ok);
    QVERIFY(ok);
    QCOMPARE(echo.value(QLatin1String("r")).toString(), QString("back"));
    // The swap is done before recovery is decided, so the new image is in slot 0 in all three
    // rows.
    QCOMPARE(entry_in_slot(c.images(), 0).value(QLatin1String("hash")).toByteArray().toHex(), tlv_hash.toHex());
    // The recovery bootloader knows echo, image state and reset only.
    const QCborMap stat = c.request(smp::Op::Read, 2, 0, {{"name", "qvl_capabilities"}}, &ok);
    QVERIFY(ok);
    // The application knows the name and gives no error; recovery answers 8, the code for a
    // command that is not supported.
    QCOMPARE(stat.value(QLatin1String("rc")).toInteger(0), speak_early ? 8 : 0);
    if (!speak_early) return;
    // A reset ends recovery: no swap this time, the application starts with its banner.
    c.request(smp::Op::Write, 0, 5, {}, &ok);
    QVERIFY(ok);
    // The client listens without sending, as a frame during this start could hold the device in
    // recovery again.
    QVERIFY(c.console_text(1500).contains("*** Booting "));
    QCOMPARE(c.request(smp::Op::Read, 2, 0, {{"name", "qvl_capabilities"}}).value(QLatin1String("rc")).toInteger(0), 0);
}

// A device holding requests in all its buffers drops the next one, as a real one does.
void TestSimDevice::waiting_requests_are_bounded_by_the_buffers() {
    SimProcess sim;
    // With the hold of 100 ms a buffer stays taken long enough for the next request to find it in
    // use.
    QVERIFY2(sim.start({{"buf_count", 2}, {"buffer_hold_ms", 100}}), qPrintable(sim.error()));
    QSerialPort port(sim.port());
    QVERIFY(port.open(QIODevice::ReadWrite));
    // All three requests go out in one write. MiniClient would wait for an answer between them,
    // and the buffers would never fill.
    QByteArray burst;
    for (quint8 seq = 1; seq <= 3; ++seq) {
        smp::Header h;
        h.op = smp::Op::Write;
        // The sequence is the only difference between the requests and tells below which ones were
        // answered.
        h.sequence = seq;
        burst += smp::encode_frames(smp::encode_packet(h, QCborValue(QCborMap{{"d", "x"}}).toCbor()));
    }
    port.write(burst);
    port.flush();
    smp::FrameDecoder decoder;
    QList<int> answered;
    QDeadlineTimer deadline(3000);
    while (!deadline.hasExpired()) {
        if (port.bytesAvailable() == 0) port.waitForReadyRead(50);
        for (const QByteArray& raw : decoder.feed(port.readAll()))
            if (const auto p = smp::decode_packet(raw)) answered.append(p->header.sequence);
        // Both signs are needed to end early, the reported drop and two answers, as they come over
        // different channels in either order.
        if (sim.stderr_text().contains("all 2 buffers in use") && answered.size() >= 2) break;
    }
    // Requests 1 and 2 in their order, and no 3: the one dropped is the last to come, not one
    // already held.
    QCOMPARE(answered, QList<int>({1, 2}));
    QVERIFY(sim.stderr_text().contains("trailwren-sim: dropped a request, all 2 buffers in use"));
}

void TestSimDevice::upload_fails_the_first_n_times() {
    SimProcess sim;
    // The large buffer is for the end of this test, where the whole rest of the image goes in a
    // single request.
    QVERIFY2(
        sim.start({{"user", QJsonObject{{"upload_failures", 2}, {"upload_fail_offset", 1000}}}, {"buf_size", 32768}}),
        qPrintable(sim.error()));
    MiniClient c;
    QVERIFY(c.open(sim.port()));
    const QByteArray image = fixture("app_1.3.0.bin");
    // upload() returns the first error code, here 1. Each call begins again at offset 0; the two
    // failures of the scenario are used up one by one, and the third call gets through.
    QCOMPARE(c.upload(image), 1);
    QCOMPARE(c.upload(image), 1);
    QCOMPARE(c.upload(image), 0);
    QCOMPARE(entry_in_slot(c.images(), 1).value(QLatin1String("version")).toString(), QString("1.3.0"));
    // A chunk at the wrong offset is answered with the offset the device expects
    const QCborMap r =
        c.request(smp::Op::Write, 1, 1, {{"off", 0}, {"len", 4000}, {"image", 0}, {"data", QByteArray(100, 1)}});
    // A chunk at offset 0 starts a new upload even though a complete image is in the slot, so 100
    // bytes are now stored.
    QCOMPARE(r.value(QLatin1String("off")).toInteger(), 100);
    // Offset 500 leaves a gap after those 100 bytes. The chunk is not taken, and the answer names
    // 100 again instead of an error, so a client can resume there.
    QCOMPARE(c.request(smp::Op::Write, 1, 1, {{"off", 500}, {"data", QByteArray(100, 1)}})
                 .value(QLatin1String("off"))
                 .toInteger(),
             100);
    // A sha that does not match the data is refused at the end
    QByteArray bad = image;
    // One bit changed at byte 600, beyond the first 200 bytes: the first request is accepted and
    // the mismatch can only show in the second.
    bad[600] = char(bad[600] ^ 1);
    // The hash is that of the unchanged image, while length and data come from the damaged one.
    QCborMap first{{"off", 0},
                   {"len", bad.size()},
                   {"image", 0},
                   {"data", bad.left(200)},
                   {"sha", QCryptographicHash::hash(image, QCryptographicHash::Sha256)}};
    QCOMPARE(c.request(smp::Op::Write, 1, 1, first).value(QLatin1String("off")).toInteger(), 200);
    QCOMPARE(
        c.request(smp::Op::Write, 1, 1, {{"off", 200}, {"data", bad.mid(200)}}).value(QLatin1String("rc")).toInteger(),
        3);
}

// The hold tests use to order an upload after something of their own: nothing comes before the
// release, everything after it.
void TestSimDevice::held_upload_waits_for_the_release() {
    SimProcess sim;
    QVERIFY2(sim.start({{"faults", QJsonObject{{"hold_upload_at_offset", 200}}}}), qPrintable(sim.error()));
    MiniClient c;
    QVERIFY(c.open(sim.port()));
    const QByteArray image = fixture("app_1.3.0.bin");
    // The 256 bytes reach past the hold at offset 200, so this very first chunk is the one held
    // back.
    const QCborMap first{{"off", 0},
                         {"len", image.size()},
                         {"image", 0},
                         {"data", image.left(256)},
                         {"sha", QCryptographicHash::hash(image, QCryptographicHash::Sha256)}};
    bool ok = true;
    c.request(smp::Op::Write, 1, 1, first, &ok, 500);
    QVERIFY(!ok);
    // An answer let go by the release carries the old sequence number; exchange() passes over it
    // and waits for the one to the next chunk.
    QCOMPARE(sim.release_upload(), QString("ok"));
    const QCborMap next = c.request(smp::Op::Write, 1, 1, {{"off", 256}, {"data", image.mid(256, 256)}}, &ok);
    QVERIFY(ok);
    // 256 + 256: the held chunk was stored and not lost, or the device would have asked for an
    // earlier offset.
    QCOMPARE(next.value(QLatin1String("off")).toInteger(), 512);
}

void TestSimDevice::paced_line_carries_everything() {
    // The link model delays and paces bytes; it must neither lose nor reorder them.
    SimProcess sim;
    QVERIFY2(sim.start({}, {"--baud", "921600", "--latency-ms", "16"}), qPrintable(sim.error()));
    MiniClient c;
    QVERIFY(c.open(sim.port()));
    const QByteArray image = fixture("app_1.2.3+45.bin");
    QCOMPARE(c.upload(image, 700), 0);
    // The hash reported for the slot equals the manifest's, which needs all the bytes in their
    // right order.
    QCOMPARE(entry_in_slot(c.images(), 1).value(QLatin1String("hash")).toByteArray().toHex(),
             manifest_hash("app_1.2.3+45.bin").toLatin1());
    const QString console = c.console("network version");
    // Both ends of the answer count: the echo at the start and the prompt at the end frame the
    // output completely.
    QVERIFY2(console.startsWith("network version\r\n") && console.endsWith("uart:~$ "), qPrintable(console));
}

void TestSimDevice::shell_answers_parse_alike_on_both_transports_data() {
    QTest::addColumn<QJsonObject>("scenario");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("expected");  // what the app reads from the answer
    // A hash of 64 hex digits, a comma and a version: the form the device itself reports after a
    // network info update.
    const QString ni = QString(64, 'a') + ",7";
    QTest::newRow("network version") << QJsonObject{{"network_info", ni}} << "network version" << ni;
    // A null value in the scenario stands for a device without the data; the command still
    // succeeds and gives this sentence in place of the value.
    QTest::newRow("no network info") << QJsonObject{{"network_info", QJsonValue::Null}} << "network version"
                                     << "no metadata available";
    QTest::newRow("modem version") << QJsonObject{{"modem", QJsonObject{{"version", "nrf9151-ntn_1.0.1"}}}}
                                   << "modem version"
                                   << "nrf9151-ntn_1.0.1";
    // The scenario is empty here, so the value is the simulator's default.
    QTest::newRow("cfg read") << QJsonObject{} << "cfg gps_fix_timeout"
                              << "120";
    QTest::newRow("cfg enum read") << QJsonObject{} << "cfg tracking_mode"
                                   << "PERIODIC";
}

void TestSimDevice::shell_answers_parse_alike_on_both_transports() {
    QFETCH(QJsonObject, scenario);
    QFETCH(QString, command);
    QFETCH(QString, expected);
    SimProcess sim;
    QVERIFY2(sim.start(scenario), qPrintable(sim.error()));
    MiniClient c;
    QVERIFY(c.open(sim.port()));
    const QCborMap smp_answer = c.shell_exec(command);
    // The default of -1 makes an answer without `ret` fail, where 0 would pass for success.
    QCOMPARE(smp_answer.value(QLatin1String("ret")).toInteger(-1), 0);
    const QString smp_text = smp_answer.value(QLatin1String("o")).toString();
    const QString console_text = c.console(command);
    // SMP: the output as a whole; console: echo, output, prompt.
    QCOMPARE(second_line(smp_text), expected);
    // The value is on the second line for different reasons: the console puts the echo on the
    // first, while the SMP output starts with a line end and so has an empty first line. Trimming
    // the SMP text before the split would lose that line and move the value to index 0.
    QCOMPARE(second_line(console_text.trimmed()), expected);
    QVERIFY(console_text.startsWith(command + "\r\n"));
    QVERIFY(console_text.endsWith("uart:~$ "));
    if (command.startsWith("cfg")) QCOMPARE(smp_text.trimmed(), expected);  // the bare value
}

// Uploads files and runs the shell commands that use them, with one failure set for the upload and
// one for the modem update. Each failure is used up by the first try, so the order of the calls
// below matters.
void TestSimDevice::file_commands_apply_uploaded_files() {
    SimProcess sim;
    // `buf_size` is raised so that the 1000 bytes of network info fit into one request later.
    QVERIFY2(sim.start({{"modem", QJsonObject{{"update_failures", 1}, {"update_version", "nrf9151-ntn_1.0.2"}}},
                        {"network", QJsonObject{{"new_version", "9"}}},
                        {"fs", QJsonObject{{"upload_failures", 1}, {"upload_fail_offset", 1000}}},
                        {"buf_size", 4096}}),
             qPrintable(sim.error()));
    MiniClient c;
    QVERIFY(c.open(sim.port()));
    const QByteArray blob(3000, 'm');
    // The first upload fails at the chunk that reaches 1000 bytes; the next one goes through.
    QCOMPARE(c.request(smp::Op::Write, 8, 0,
                       {{"name", "/ext/mfw.cbor"}, {"off", 0}, {"len", blob.size()}, {"data", blob.left(512)}})
                 .value(QLatin1String("off"))
                 .toInteger(),
             512);
    // This chunk ends at 1024 and so passes the 1000 bytes where the failure is set; the first
    // one, ending at 512, did not.
    QCOMPARE(c.request(smp::Op::Write, 8, 0, {{"name", "/ext/mfw.cbor"}, {"off", 512}, {"data", blob.mid(512, 512)}})
                 .value(QLatin1String("rc"))
                 .toInteger(),
             1);
    // Starts over at 0 after the failure. The offsets answered are 512, 1024, 1536, 2048, 2560 and
    // 3000, the last chunk having 440 bytes.
    for (qint64 off = 0; off < blob.size();) {
        QCborMap body{{"name", "/ext/mfw.cbor"}, {"off", off}, {"data", blob.mid(off, 512)}};
        if (off == 0) body[QLatin1String("len")] = blob.size();
        off = c.request(smp::Op::Write, 8, 0, body).value(QLatin1String("off")).toInteger();
        // An error answer has no `off`, which reads as 0; the test ends here instead of sending
        // the first chunk for ever.
        QVERIFY(off > 0);
    }
    // The first try uses up the scenario's one update failure; the same command then succeeds, so
    // the file has outlived the failed try.
    QCOMPARE(c.shell_exec("modem update /ext/mfw.cbor").value(QLatin1String("ret")).toInteger(), -5);
    QCOMPARE(c.shell_exec("modem update /ext/mfw.cbor").value(QLatin1String("o")).toString(),
             QString("\r\nProgrammed successfully\r\n"));
    // The version changes with the successful update to the one named in the scenario.
    QCOMPARE(second_line(c.shell_exec("modem version").value(QLatin1String("o")).toString()),
             QString("nrf9151-ntn_1.0.2"));
    QCOMPARE(c.shell_exec("fs rm /ext/mfw.cbor").value(QLatin1String("ret")).toInteger(), 0);
    // The second removal must fail, which shows that the first one really deleted the file.
    QVERIFY(c.shell_exec("fs rm /ext/mfw.cbor").value(QLatin1String("ret")).toInteger() != 0);
    QVERIFY(c.shell_exec("modem delta /ext/mfw.cbor").value(QLatin1String("ret")).toInteger() != 0);  // gone

    const QByteArray ni(1000, 'n');
    QCOMPARE(c.request(smp::Op::Write, 8, 0, {{"name", "/ext/ni.bin"}, {"off", 0}, {"len", ni.size()}, {"data", ni}})
                 .value(QLatin1String("off"))
                 .toInteger(),
             ni.size());
    QVERIFY(c.shell_exec("network info /ext/ni.bin")
                .value(QLatin1String("o"))
                .toString()
                .contains("Programmed successfully"));
    // The reported identity is made of the SHA-256 of the uploaded bytes and the scenario's new
    // version, so the command must have read the file's content.
    const QString hash = QCryptographicHash::hash(ni, QCryptographicHash::Sha256).toHex();
    QCOMPARE(second_line(c.shell_exec("network version").value(QLatin1String("o")).toString()), hash + ",9");
}

void TestSimDevice::configuration_groups_and_values() {
    // Each setting stands for one case: an enumeration, a text with a length limit, a 64-bit
    // number, a value read back in another spelling, a type missing from `types`, and a setting
    // that does not answer. The ids have gaps, so an id can't be mistaken for a position.
    const QJsonObject config{
        {"settings",
         QJsonArray{QJsonObject{{"name", "mode"}, {"id", 3}, {"type", "mode_t"}, {"value", "OFF"}},
                    QJsonObject{{"name", "label"}, {"id", 7}, {"type", "string"}, {"length", 4}, {"value", "ab"}},
                    QJsonObject{{"name", "big"}, {"id", 8}, {"type", "uint64_t"}, {"value", "1"}},
                    QJsonObject{{"name", "padded"}, {"id", 9}, {"type", "uint8_t"}, {"value", "5"}, {"readback", "05"}},
                    QJsonObject{{"name", "power"}, {"id", 10}, {"type", "power_t"}, {"value", "LOW"}},
                    QJsonObject{{"name", "mute"}, {"id", 11}, {"type", "int8_t"}, {"silent", true}}}},
        {"types", QJsonObject{{"mode_t", QJsonArray{QJsonArray{"OFF", 0}, QJsonArray{"ON", 1}}}}}};
    SimProcess sim;
    QVERIFY2(sim.start({{"config", config}}), qPrintable(sim.error()));
    MiniClient c;
    QVERIFY(c.open(sim.port()));
    // Reads one named statistics group and returns the whole answer, so a caller can look at
    // `fields` or, for an unknown name, at `rc`.
    auto group = [&](const QString& name) { return c.request(smp::Op::Read, 2, 0, {{"name", name}}); };
    const QCborMap names = group("qvl_cfg_names").value(QLatin1String("fields")).toMap();
    // QCborMap keeps the order of the received entries, so the first key is the first setting the
    // device sent.
    QCOMPARE(names.keys().first().toString(), QString("mode"));  // the device's order
    QCOMPARE(names.value(QLatin1String("label")).toInteger(), 7);
    // The 7 in the name is the id of `label`, taken from the names group above, not its place in
    // the list.
    QCOMPARE(
        group("qvl_cfg_itm_7_len").value(QLatin1String("fields")).toMap().value(QLatin1String("length")).toInteger(),
        4);
    const QCborMap types = group("qvl_cfg_itm_7_type").value(QLatin1String("fields")).toMap();
    // Takes the first field whose value is 0: in this group the name of the type is the key, and
    // the zero marks it.
    QString zero;
    for (auto it = types.begin(); it != types.end(); ++it)
        if (zero.isEmpty() && it.value().toInteger() == 0) zero = it.key().toString();
    QCOMPARE(zero, QString("string"));
    QCOMPARE(group("qvl_cfg_type_mode_t").value(QLatin1String("fields")).toMap().value(QLatin1String("ON")).toInteger(),
             1);
    // `power` uses this type, but `types` does not define it: a reader of the configuration must
    // be ready for the group to be missing.
    QCOMPARE(group("qvl_cfg_type_power_t").value(QLatin1String("rc")).toInteger(), 5);  // a type the firmware lacks

    auto cfg = [&](const QString& line) { return c.shell_exec(line).value(QLatin1String("o")).toString().trimmed(); };
    // Written as a number and read back as a name: 1 is ON in the table of `mode_t`.
    c.shell_exec("cfg mode 1");
    QCOMPARE(cfg("cfg mode"), QString("ON"));
    // 2 is not among the values of `mode_t`, which has 0 and 1 only.
    QVERIFY(c.shell_exec("cfg mode 2").value(QLatin1String("ret")).toInteger() != 0);
    // The words after the name are joined again with their space. "a b" has 3 characters and fits
    // the length of 4; "abcde" has 5 and is refused.
    c.shell_exec("cfg label a b");
    QCOMPARE(cfg("cfg label"), QString("a b"));
    QVERIFY(c.shell_exec("cfg label abcde").value(QLatin1String("ret")).toInteger() != 0);
    // The largest unsigned 64-bit number, which does not fit a signed one. One more overflows and
    // must be refused instead of wrapping to 0.
    c.shell_exec("cfg big 18446744073709551615");
    QCOMPARE(cfg("cfg big"), QString("18446744073709551615"));
    QVERIFY(c.shell_exec("cfg big 18446744073709551616").value(QLatin1String("ret")).toInteger() != 0);
    // The setting's value is "5", but the read gives the spelling from `readback`, so the text of
    // an answer may differ from what was set.
    QCOMPARE(cfg("cfg padded"), QString("05"));
    bool ok = true;
    // Sent directly and not through shell_exec, which would wait the full 10 s for an answer that
    // does not come.
    c.request(smp::Op::Write, 9, 0, {{"argv", QCborArray{"cfg mute"}}}, &ok, 500);
    QVERIFY(!ok);
}

void TestSimDevice::feature_switches() {
    SimProcess sim;
    // Switches off what the application has to cope without: the SMP shell, the capabilities and
    // the buffer parameters; the echo answers with a wrong text.
    QVERIFY2(sim.start({{"smp_shell", false},
                        {"capabilities", QJsonValue::Null},
                        {"mcumgr_params", false},
                        {"echo_reply", "wrong"}}),
             qPrintable(sim.error()));
    MiniClient c;
    QVERIFY(c.open(sim.port()));
    QCOMPARE(c.request(smp::Op::Write, 0, 0, {{"d", "x"}}).value(QLatin1String("r")).toString(), QString("wrong"));
    QCOMPARE(c.request(smp::Op::Read, 0, 6).value(QLatin1String("rc")).toInteger(), 8);
    // The missing shell group shows as `rc` 8 in place of `ret`, so it can be told from a command
    // that ran and failed.
    QCOMPARE(c.shell_exec("modem version").value(QLatin1String("rc")).toInteger(), 8);
    // Here the group is known and only the name is not, hence 5 and not 8.
    QCOMPARE(c.request(smp::Op::Read, 2, 0, {{"name", "qvl_capabilities"}}).value(QLatin1String("rc")).toInteger(), 5);
    // Older firmware: the console still runs commands, with the old success spelling
    c.request(smp::Op::Write, 8, 0, {{"name", "/ext/mfw.cbor"}, {"off", 0}, {"len", 3}, {"data", QByteArray("abc")}});
    // The spelling with one "s" is what this firmware prints; a test for the usual spelling would
    // miss the success.
    QVERIFY(c.console("modem update /ext/mfw.cbor").contains("Programmed succesfully\r\n"));
}

void TestSimDevice::line_faults() {
    {
        SimProcess sim;
        // One answer in two has a wrong checksum: the first and third come through and the second
        // is lost. The garbage text contains one byte of a frame start alone, without the one that
        // has to follow it.
        QVERIFY2(sim.start({{"faults", QJsonObject{{"corrupt_crc_every", 2}, {"garbage", "\x1b[0m junk \x06 \r\n"}}}}),
                 qPrintable(sim.error()));
        MiniClient c;
        QVERIFY(c.open(sim.port()));
        bool ok = false;
        c.request(smp::Op::Write, 0, 0, {{"d", "1"}}, &ok);
        QVERIFY(ok);
        c.request(smp::Op::Write, 0, 0, {{"d", "2"}}, &ok, 500);
        QVERIFY(!ok);
        QCOMPARE(c.request(smp::Op::Write, 0, 0, {{"d", "3"}}, &ok).value(QLatin1String("r")).toString(), QString("3"));
        // The stray byte in the garbage must not count as a frame, or the number would be higher.
        QCOMPARE(c.decoder().dropped(), 1);  // only the corrupt one
    }
    {
        SimProcess sim;
        QVERIFY2(sim.start({{"faults", QJsonObject{{"log_interval_ms", 20}, {"log_line", "<inf> tick"}}}}),
                 qPrintable(sim.error()));
        MiniClient c;
        QVERIFY(c.open(sim.port()));
        // At one line every 20 ms a window of 100 ms holds about five; polling covers a slow
        // start.
        QTRY_VERIFY_WITH_TIMEOUT(c.console_text(100).contains("<inf> tick\r\n"), 5000);
        bool ok = false;
        // Log lines and frames share the line, so the decoder has to pick the answer out from
        // between them.
        c.request(smp::Op::Write, 0, 0, {{"d", "between logs"}}, &ok);
        QVERIFY(ok);
        c.shell_exec("log backend log_backend_uart disable");
        c.console_text(100);  // lines already on the way
        // At the old rate 300 ms would bring about 15 lines, so none at all means that the log is
        // off.
        QVERIFY(!c.console_text(300).contains("tick"));
        c.shell_exec("log backend log_backend_uart enable inf");
        QTRY_VERIFY_WITH_TIMEOUT(c.console_text(100).contains("tick"), 5000);
    }
    {
        SimProcess sim;
        QVERIFY2(sim.start({{"faults", QJsonObject{{"silent", true}}}}), qPrintable(sim.error()));
        MiniClient c;
        QVERIFY(c.open(sim.port()));
        bool ok = true;
        c.request(smp::Op::Write, 0, 0, {{"d", "x"}}, &ok, 500);
        QVERIFY(!ok);
        // Not even the echo of the typed line comes: silence covers the console as well as SMP.
        QVERIFY(c.console("modem version", "uart:~$ ", 500).isEmpty());
    }
}

// Follows one tracker through several switches. The port disappears with each accepted one and may
// return under another name, so the name is asked for again before the client opens it.
void TestSimDevice::uart_switch_reenumerates_and_reaches_ble() {
    SimProcess sim;
    QVERIFY2(sim.start({{"ble", QJsonObject{{"version", "0.4.2"}}}, {"reenumerate_ms", 300}}), qPrintable(sim.error()));
    // A refused value leaves the port where it is; the next switch can follow at once.
    QCOMPARE(sim.switch_uart(0x61), QString("error unsupported CBUS value 0x61"));
    QCOMPARE(sim.switch_uart(0x66), QString("ok"));
    // Checked right after the answer, inside the 300 ms of `reenumerate_ms`.
    QVERIFY2(sim.port().isEmpty(), "the port is away while the chip re-enumerates");
    QVERIFY(!sim.wait_for_port().isEmpty());
    MiniClient c;
    QVERIFY(c.open(sim.port()));
    QCOMPARE(entry_in_slot(c.images(), 0).value(QLatin1String("version")).toString(), QString("0.4.2"));
    QCOMPARE(c.shell_exec("modem version").value(QLatin1String("rc")).toInteger(), 8);  // the BLE side has no shell
    // QSerialPort can't be opened while it is open, and the port behind it is about to go; the
    // same client is opened again at the end.
    c.close();
    // Selecting the same controller again still re-enumerates; back on the nRF9151 the console answers.
    QCOMPARE(sim.switch_uart(0x66), QString("ok"));
    QVERIFY(!sim.wait_for_port().isEmpty());
    // 0x60 leads back to the nRF9151, 0x66 to the BLE side.
    QCOMPARE(sim.switch_uart(0x60), QString("ok"));
    QVERIFY(!sim.wait_for_port().isEmpty());
    QVERIFY(c.open(sim.port()));
    // The scenario sets a version for BLE only, so this is the simulator's default and tells the
    // two controllers apart.
    QCOMPARE(entry_in_slot(c.images(), 0).value(QLatin1String("version")).toString(), QString("1.3.0"));
}

void TestSimDevice::port_that_never_returns() {
    SimProcess sim;
    QVERIFY2(sim.start({{"port_never_returns", true}, {"reenumerate_ms", 50}}), qPrintable(sim.error()));
    QCOMPARE(sim.switch_uart(0x60), QString("ok"));
    // 1000 ms are twenty times the 50 ms after which a port would normally be back.
    QVERIFY(sim.wait_for_port(1000).isEmpty());
    // The port is missing because of the scenario, not because the simulator has ended.
    QVERIFY(sim.running());
}

void TestSimDevice::ends_without_leftovers() {
    SimProcess sim;
    QVERIFY2(sim.start(), qPrintable(sim.error()));
    {
        // A second tracker in the same ports file; its end leaves the first one listed.
        SimProcess second(sim.ports_file());
        QVERIFY2(second.start({{"serial", "TW000002"}}), qPrintable(second.error()));
        QVERIFY(second.port() != sim.port());
        // The switch takes the second tracker's entry out of the shared file and puts it back; the
        // first one's has to survive both changes.
        QCOMPARE(second.switch_uart(0x66), QString("ok"));
        QVERIFY(!second.wait_for_port().isEmpty());
        QVERIFY(!sim.port().isEmpty());
    }
    QVERIFY(!sim.port().isEmpty());
    QFile listed(sim.ports_file());
    QVERIFY(listed.open(QIODevice::ReadOnly));
    // The second tracker withdrew its own entry at the end of the block above and left the other.
    QCOMPARE(QJsonDocument::fromJson(listed.readAll()).array().size(), 1);
    const QString port = sim.port();
    QVERIFY(QFile::exists(port));
    // Taken while the process runs, as it is needed after the stop to look for what is left.
    const qint64 pid = sim.process_id();
    QVERIFY(pid > 0);
    sim.export_ports_env();
    QCOMPARE(qEnvironmentVariable("TRAILWREN_VIRTUAL_PORTS"), sim.ports_file());
    // Held across the stop, to see the simulator's side of this very pty go.
    const int held = ::open(QFile::encodeName(port).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(held >= 0);
    // QVERIFY and QCOMPARE return from the function when they fail; the guard closes the
    // descriptor on those paths too.
    const auto close_held = qScopeGuard([held] { ::close(held); });
    sim.stop();
    QVERIFY(!sim.running());
    QVERIFY(sim.port().isEmpty());  // the entry is withdrawn
    QVERIFY(!qEnvironmentVariableIsSet("TRAILWREN_VIRTUAL_PORTS") ||
            qEnvironmentVariable("TRAILWREN_VIRTUAL_PORTS") != sim.ports_file());
    // The pty number may already serve another test's simulator, so the process is what must be
    // gone, and with it its pty master: the held line hangs up.
    QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
    // POLLHUP is reported without being asked for in `events`.
    pollfd line{held, POLLIN, 0};
    // 1 means that the descriptor is ready, 0 would be the timeout. Readable data alone would also
    // give 1, which is why the next line looks for the hang-up itself.
    QCOMPARE(::poll(&line, 1, 10000), 1);
    QVERIFY(line.revents & POLLHUP);
}

void TestSimDevice::listed_by_the_applications_enumeration() {
    SimProcess sim;
    QVERIFY2(sim.start({{"serial", "TW123456"}}), qPrintable(sim.error()));
    sim.export_ports_env();
    std::optional<SerialPortEntry> found;
    // Real ports of the machine may be listed too, so the entry is found by its device path.
    for (const auto& e : list_serial_ports())
        if (e.device == sim.port()) found = e;
    QVERIFY(found);
    // The ids are optional; comparing with a filled optional makes a missing id fail as well as a
    // wrong one.
    QCOMPARE(found->vid, std::optional<quint16>(0x0403));
    QCOMPARE(found->pid, std::optional<quint16>(0x6015));
    QCOMPARE(found->serial_number, QString("TW123456"));
    // The entry must lead to the control path of this very process, as several simulators can be
    // listed in one ports file.
    QCOMPARE(found->virtual_control, sim.control_path());
}

QTEST_GUILESS_MAIN(TestSimDevice)
#include "test_sim_device.moc"
