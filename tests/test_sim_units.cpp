// The virtual tracker's parts on their own: MCUboot slot rules, the ports file shared by
// several simulators, integer limits of configuration values, the console, scenario errors,
// and its own SMP header and frame code, checked against literal bytes and recorded traffic
// (never against the client's code, which it must not agree with by construction).

#include "image_slots.h"
#include "ports_registry.h"
#include "scenario.h"
#include "sim_frames.h"
#include "text_shell.h"
#include "tracker_app.h"

#include <QCborMap>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A file that can't be opened gives an empty array instead of an error, so a wrong path shows up
// in the checks of the calling test.
QByteArray fixture(const char* name) {
    QFile f(QStringLiteral(TW_FIXTURES_DIR "/images/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Looks the entry up by its slot number, not by its place in the list. When no entry has that
// number the result is a default ImageEntry, so a test that reads it compares against default
// fields.
sim::ImageEntry slot(const sim::ImageSlots& bank, int n) {
    for (const auto& e : bank.images())
        if (e.slot == n) return e;
    return {};
}

// Sends the image as one chunk at offset 0, so `len` and the size of `data` are equal and the
// answered offset must be the full size. A failed QCOMPARE returns from this helper alone; the
// calling test is marked as failed but runs on.
void upload_whole(sim::ImageSlots& bank, const QByteArray& image) {
    const auto a = bank.upload(QCborMap{{QLatin1String("off"), 0},
                                        {QLatin1String("len"), image.size()},
                                        {QLatin1String("image"), 0},
                                        {QLatin1String("data"), image}});
    QCOMPARE(a.rc, 0);
    QCOMPARE(a.off, image.size());
}

// Unreadable or malformed JSON gives an empty object. The traffic test would then loop over
// nothing, which is why it also checks how many entries it went through.
QJsonObject smp_fixture(const char* name) {
    QFile f(QStringLiteral(TW_FIXTURES_DIR "/smp/") + name);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

QByteArray hex(const QJsonValue& v) { return QByteArray::fromHex(v.toString().toLatin1()); }

// One frame line, built by hand here rather than by the code under test.
QByteArray frame_line(const char* marker, const QByteArray& text) { return QByteArray(marker, 2) + text + '\n'; }

// A packet as older clients frame it: the length leaves the CRC out. CRC-16/XMODEM by the book.
QByteArray old_length_form(const QByteArray& packet) {
    // The register starts at 0 and takes each byte from its highest bit. For the single byte 0x01,
    // seven zero bits leave it at 0, then the last bit differs from the top bit and the result is
    // 0x1021.
    quint16 crc = 0;
    for (const char ch : packet) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = (quint8(ch) >> bit) & 1;
            // The top bit has to be read before the shift, which pushes it out of the 16-bit
            // register.
            const bool top = crc & 0x8000;
            crc = quint16(crc << 1);
            if (in != top) crc ^= 0x1021;
        }
    }
    QByteArray raw;
    // Length and CRC go in high byte first. A 9-byte packet starts with 00 09 here, and the CRC
    // covers the packet but not these two length bytes.
    raw.append(char(packet.size() >> 8)).append(char(packet.size() & 0xff)).append(packet);
    raw.append(char(crc >> 8)).append(char(crc & 0xff));
    // Everything goes on one line whatever its size, so a long packet in this form also tests a
    // start frame with no continuation lines.
    return frame_line("\x06\x09", raw.toBase64());
}

// A missing file or one that isn't a JSON array reads as an empty list, which the size checks in
// the ports test then catch.
QJsonArray entries(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).array() : QJsonArray();
}

}  // namespace

// Qt Test runs each private slot as a test. A slot ending in `_data` is not a test itself: it
// fills the table of rows for the slot of the same name, which then runs once per row.
class TestSimUnits : public QObject {
    Q_OBJECT

private slots:
    void test_image_reverts_unless_confirmed();
    void ports_file_shared_by_two_simulators();
    void integer_limits_data();
    void integer_limits();
    void console_lines();
    void shipped_scenarios_load();
    void scenario_errors_name_the_key_data();
    void scenario_errors_name_the_key();
    void wire_header_data();
    void wire_header();
    void wire_frames_of_recorded_traffic();
    void wire_reader_data();
    void wire_reader();
};

void TestSimUnits::test_image_reverts_unless_confirmed() {
    // Both runs take the same path up to the first boot. The one difference is whether the new
    // image is confirmed before the second boot.
    for (const bool confirm_after_boot : {false, true}) {
        sim::ControllerScenario c;
        c.images = sim::Scenario::defaults().user.images;
        sim::ImageSlots bank(c);
        const QByteArray image = fixture("app_1.3.0.bin");
        upload_whole(bank, image);
        // The hash is read while the upload still sits in slot 1. After the boot it identifies the
        // image whatever slot it is in.
        const QByteArray hash = slot(bank, 1).hash;
        QCOMPARE(bank.write_state(hash, false), 0);  // test: for one boot
        bank.boot();
        QCOMPARE(slot(bank, 0).version, QString("1.3.0"));
        QVERIFY(!slot(bank, 0).confirmed);
        // No hash is given here: the confirmation goes to the image that is running, now in slot
        // 0.
        if (confirm_after_boot) QCOMPARE(bank.write_state(std::nullopt, true), 0);
        bank.boot();
        // Confirmed, slot 0 must still hold the uploaded hash after the second boot; unconfirmed,
        // it must hold something else.
        QCOMPARE(slot(bank, 0).hash == hash, confirm_after_boot);
    }
}

void TestSimUnits::ports_file_shared_by_two_simulators() {
    QTemporaryDir dir;
    const QString path = dir.filePath("ports.json");
    {
        // The inner scope closes the file, so the broken text is on disk before a registry reads
        // it. Publishing must succeed in spite of it and leave none of it behind, as the count of
        // two entries shows.
        QFile half(path);  // a writer that died half-way
        QVERIFY(half.open(QIODevice::WriteOnly));
        half.write("[{\"port\": \"/dev/pts/9\", \"ser");
    }
    // Two objects on one path stand in for two processes. Neither may rely on its own picture of
    // the list: an update by one has to keep what the other wrote.
    sim::PortsRegistry a(path), b(path);
    QVERIFY(a.publish("TW000001", "/dev/pts/1", "/tmp/a.ctl"));
    QVERIFY(b.publish("TW000002", "/dev/pts/2", {}));
    // The serial is the key. Publishing TW000001 again replaces its entry, so the list stays at
    // two and the port becomes /dev/pts/3.
    QVERIFY(a.publish("TW000001", "/dev/pts/3", "/tmp/a.ctl"));  // after a re-enumeration
    QJsonArray list = entries(path);
    QCOMPARE(list.size(), 2);
    for (const auto& v : list) {
        const QJsonObject e = v.toObject();
        QCOMPARE(e["vid"].toInt(), 1027);
        QCOMPARE(e["pid"].toInt(), 24597);
        if (e["serial"] == "TW000001") {
            QCOMPARE(e["port"].toString(), QString("/dev/pts/3"));
            QCOMPARE(e["control"].toString(), QString("/tmp/a.ctl"));
        } else {
            QCOMPARE(e["port"].toString(), QString("/dev/pts/2"));
            // An empty control path means the key is left out, not written as an empty string.
            QVERIFY(!e.contains("control"));
        }
    }
    // Withdrawing removes the entry with that serial and must leave the one written by the other
    // registry.
    QVERIFY(a.withdraw("TW000001"));
    list = entries(path);
    QCOMPARE(list.size(), 1);
    QCOMPARE(list[0].toObject()["serial"].toString(), QString("TW000002"));
}

void TestSimUnits::integer_limits_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("uint8 max") << "uint8_t"
                               << "255" << true;
    QTest::newRow("uint8 over") << "uint8_t"
                                << "256" << false;
    QTest::newRow("uint8 negative") << "uint8_t"
                                    << "-1" << false;
    // Minus zero is still zero, so a sign alone doesn't put a value out of range for an unsigned
    // type.
    QTest::newRow("uint8 minus zero") << "uint8_t"
                                      << "-0" << true;
    QTest::newRow("int8 min") << "int8_t"
                              << "-128" << true;
    QTest::newRow("int8 over") << "int8_t"
                               << "128" << false;
    QTest::newRow("int64 min") << "int64_t"
                               << "-9223372036854775808" << true;
    QTest::newRow("int64 under") << "int64_t"
                                 << "-9223372036854775809" << false;
    QTest::newRow("uint64 max") << "uint64_t"
                                << "18446744073709551615" << true;
    // This is 2 to the power of 64, one more than 64 bits can hold. The check must notice the
    // overflow and not wrap round to 0, which would look valid.
    QTest::newRow("uint64 over") << "uint64_t"
                                 << "18446744073709551616" << false;
    // The text has more digits than the largest uint64 value, yet its value is 7. Refusing by
    // length alone would be wrong.
    QTest::newRow("long leading zeros") << "uint8_t"
                                        << "000000000000000000000007" << true;
    QTest::newRow("plus sign") << "int16_t"
                               << "+5" << true;
    QTest::newRow("hex") << "uint16_t"
                         << "0x10" << false;
    QTest::newRow("empty") << "uint16_t"
                           << "" << false;
    // An unknown type name gives false even when the text is a good number.
    QTest::newRow("not an integer type") << "string"
                                         << "5" << false;
}

void TestSimUnits::integer_limits() {
    QFETCH(QString, type);
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(sim::integer_in_range(type, text), valid);
}

void TestSimUnits::console_lines() {
    QStringList seen;
    // The callback gets each finished line. Returning nullopt stands for a command that never
    // answers, and the shell must then print neither output nor a new prompt.
    sim::TextShell shell("$ ", [&](const QString& line) -> std::optional<sim::ShellAnswer> {
        seen << line;
        if (line == "hang") return std::nullopt;
        return sim::ShellAnswer{"out\r\n", 0};
    });
    // The backspace removes the b before the line is echoed, giving "ac". If the LF after the CR
    // counted as a second line end, another line break and prompt would follow.
    QCOMPARE(shell.feed("ab\bc\r\n"), QByteArray("ac\r\nout\r\n$ "));  // CR LF is one line end
    QCOMPARE(shell.feed("\n"), QByteArray("\r\n$ "));                  // an empty line: prompt only
    QCOMPARE(shell.feed("hal"), QByteArray());                         // split across reads
    // A lone CR ends the line too. "half" is joined from two reads and answered, while "hang" is
    // echoed with its line break and nothing after it.
    QCOMPARE(shell.feed("f\rhang\n"), QByteArray("half\r\nout\r\n$ hang\r\n"));
    // The empty line is missing from this list because it must not reach the callback.
    QCOMPARE(seen, QStringList({"ac", "half", "hang"}));
}

void TestSimUnits::shipped_scenarios_load() {
    const QDir dir(QStringLiteral(TW_FIXTURES_DIR "/../../tools/simulator/scenarios"));
    const QStringList files = dir.entryList({"*.json"}, QDir::Files);
    // With a wrong directory the loop below would check nothing, so an empty listing is a failure
    // of its own.
    QVERIFY(!files.isEmpty());
    for (const QString& f : files) {
        try {
            const sim::Scenario s = sim::Scenario::from_file(dir.filePath(f));
            QVERIFY(!s.user.images.isEmpty());
        } catch (const sim::ScenarioError& e) {
            // Catching the error here adds the file name to the failure message, since the loop
            // covers many files.
            QFAIL(qPrintable(f + ": " + e.what()));
        }
    }
    // What the old-firmware example promises
    const sim::Scenario old = sim::Scenario::from_file(dir.filePath("old_firmware.json"));
    QVERIFY(!old.capabilities && !old.smp_shell && !old.network_info);
    QCOMPARE(old.user.images.first().version, QString("0.9.0"));
    // The text is compared letter for letter, so its spelling has to stay as it is in this line.
    QCOMPARE(old.effective_success_text(), QString("Programmed succesfully"));
}

void TestSimUnits::scenario_errors_name_the_key_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("message_has");
    // The expected text includes the quotes around the key. For a key as short as "g" this
    // matters, as the bare letter could occur in almost any message.
    QTest::newRow("number as text") << QByteArray(R"({"buf_size": "big"})") << "\"buf_size\"";
    // A number does not pass for a boolean, not even 1.
    QTest::newRow("fault flag") << QByteArray(R"({"faults": {"silent": 1}})") << "\"silent\"";
    // The inner list holds one element where a pair is needed, and the message must name the group
    // that contains it.
    QTest::newRow("stat pairs") << QByteArray(R"({"user": {"stats": {"g": [["a"]]}}})") << "\"g\"";
    QTest::newRow("missing image") << QByteArray(R"({"ble": {"image_file": "/nonexistent.bin"}})")
                                   << "/nonexistent.bin";
    QTest::newRow("setting without name")
        << QByteArray(R"({"config": {"settings": [{"type": "uint8_t"}]}})") << "\"name\"";
}

void TestSimUnits::scenario_errors_name_the_key() {
    QFETCH(QByteArray, json);
    QFETCH(QString, message_has);
    try {
        // Loading has to throw. Reaching the next line means the bad value was accepted.
        sim::Scenario::from_json(QJsonDocument::fromJson(json).object());
        QFAIL("accepted");
    } catch (const sim::ScenarioError& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(message_has), e.what());
    }
}

// The main function made here creates a QCoreApplication, so the tests run without a display. It
// needs the class declaration above it, not the slot definitions that follow.
QTEST_GUILESS_MAIN(TestSimUnits)
void TestSimUnits::wire_header_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("group");
    QTest::addColumn<int>("sequence");
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("bytes");
    // The first two as a real client wrote them (image state read, OS echo).
    QTest::newRow("read") << 0 << 0 << 1 << 1 << 0 << QByteArray("\xa0") << QByteArray::fromHex("0000000100010100a0");
    QTest::newRow("write") << 0 << 2 << 0 << 0 << 0 << QByteArray::fromHex("a161646568656c6c6f")
                           << QByteArray::fromHex("0200000900000000a161646568656c6c6f");
    // The first byte packs both values: version 1 shifted left by 3, plus op 1, gives 09. The
    // group 0x1234 would show swapped bytes.
    QTest::newRow("read response, v2") << 1 << 1 << 0x1234 << 0xfe << 6 << QByteArray()
                                       << QByteArray::fromHex("090000001234fe06");
    // Here 1 shifted by 3 plus op 3 gives 0b. The 300-byte payload needs both length bytes, 012c,
    // and group 77 is 004d.
    QTest::newRow("write response, v2") << 1 << 3 << 77 << 5 << 0xff << QByteArray(300, 'x')
                                        << QByteArray::fromHex("0b00012c004d05ff") + QByteArray(300, 'x');
}

void TestSimUnits::wire_header() {
    QFETCH(int, version);
    QFETCH(int, op);
    QFETCH(int, group);
    QFETCH(int, sequence);
    QFETCH(int, command);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, bytes);
    sim::wire::Packet p;
    p.header.version = quint8(version);
    p.header.op = sim::wire::Op(op);
    p.header.group = quint16(group);
    p.header.sequence = quint8(sequence);
    p.header.command = quint8(command);
    p.header.length = 1;  // ignored: the payload sets it
    p.payload = payload;
    // Comparing as hex makes a mismatch readable in the test output.
    QCOMPARE(sim::wire::encode_packet(p).toHex(), bytes.toHex());

    const auto back = sim::wire::decode_packet(bytes);
    QVERIFY(back);
    QCOMPARE(int(back->header.version), version);
    QCOMPARE(int(back->header.op), op);
    QCOMPARE(int(back->header.group), group);
    QCOMPARE(int(back->header.sequence), sequence);
    QCOMPARE(int(back->header.command), command);
    QCOMPARE(int(back->header.length), int(payload.size()));
    QCOMPARE(back->payload, payload);
    // A length that disagrees with the bytes, either way, and a cut header.
    QVERIFY(!sim::wire::decode_packet(bytes + 'x'));
    // With an empty payload, cutting one byte would cut the header, which the next check does for
    // every row.
    if (!payload.isEmpty()) QVERIFY(!sim::wire::decode_packet(bytes.chopped(1)));
    // The header takes 8 bytes, so 7 is the longest input that is still too short.
    QVERIFY(!sim::wire::decode_packet(bytes.first(7)));

    // read 0 -> read response 1, write 2 -> write response 3
    if (op == 0 || op == 2) QCOMPARE(int(sim::wire::response_op(sim::wire::Op(op))), op + 1);
}

void TestSimUnits::wire_frames_of_recorded_traffic() {
    // Two real clients' requests: the simulator reads each and frames the packet the same way.
    const QJsonObject clients = smp_fixture("real-client-requests.json")["clients"].toObject();
    int checked = 0;
    for (const QString& name : clients.keys()) {
        for (const QJsonValue& v : clients[name].toArray()) {
            QByteArray lines;
            // The recorded lines are joined with their own line ends, so the reader sees the
            // request as one stream, and the result can be compared with the encoder's output as a
            // whole.
            for (const QJsonValue& l : v["lines_hex"].toArray()) lines += hex(l);
            const QByteArray packet = hex(v["smp_packet_hex"]);
            sim::wire::FrameReader reader;
            QCOMPARE(reader.feed(lines), QList<QByteArray>{packet});
            QCOMPARE(reader.dropped(), 0);
            // Equality byte for byte means the encoder also splits lines where the recorded client
            // did.
            QCOMPARE(sim::wire::encode_frames(packet), lines);
            ++checked;
        }
    }
    // Guards the loops above: a fixture that failed to load, or lost requests, would otherwise
    // pass without checking them all.
    QCOMPARE(checked, 24);

    // A real server's answers, length without the CRC: read as the recording says.
    const QJsonArray exchanges = smp_fixture("real-server-exchanges.json")["exchanges"].toArray();
    QCOMPARE(exchanges.size(), 7);
    for (const QJsonValue& x : exchanges) {
        const QString what = x["what"].toString();
        sim::wire::FrameReader reader;
        const QList<QByteArray> packets = reader.feed(hex(x["response_bytes_hex"]));
        // The size is checked before first() is called, because first() must not be used on an
        // empty list.
        QVERIFY2(packets.size() == 1, qPrintable(what));
        const auto p = sim::wire::decode_packet(packets.first());
        QVERIFY2(p, qPrintable(what));
        const QJsonObject h = x["response_decoded"]["header"].toObject();
        QCOMPARE(int(p->header.version), h["version"].toInt());
        QCOMPARE(int(p->header.op), h["op"].toInt());
        QCOMPARE(int(p->header.flags), h["flags"].toInt());
        QCOMPARE(int(p->header.length), h["length"].toInt());
        QCOMPARE(int(p->header.group), h["group"].toInt());
        QCOMPARE(int(p->header.sequence), h["sequence"].toInt());
        QCOMPARE(int(p->header.command), h["command"].toInt());
        // The text is taken before the reader is used again, so it holds just what surrounded the
        // response frames.
        QCOMPARE(reader.take_text(), x["response_decoded"]["text_outside_frames"].toString().toLatin1());

        // The request that drew it, and the op the simulator would answer it with.
        const QList<QByteArray> requests = reader.feed(hex(x["request_frames_hex"]));
        QCOMPARE(requests.size(), 1);
        const auto request = sim::wire::decode_packet(requests.first());
        QVERIFY(request);
        QCOMPARE(int(sim::wire::response_op(request->header.op)), h["op"].toInt());
        QCOMPARE(sim::wire::encode_frames(requests.first()), hex(x["request_frames_hex"]));
    }
}

void TestSimUnits::wire_reader_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QList<QByteArray>>("packets");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("dropped");

    const QByteArray a = QByteArray::fromHex("0000000100010100a0");
    QByteArray b = QByteArray::fromHex("0200012c00010201");
    // 37 is odd, so i * 37 runs through all 256 byte values before it repeats. The payload
    // therefore contains the marker bytes and line ends too, which base64 has to hide.
    for (int i = 0; i < 300; ++i) b.append(char(i * 37));
    const QByteArray a_frames = sim::wire::encode_frames(a);
    const QByteArray b_frames = sim::wire::encode_frames(b);
    // 8 header bytes, 300 of payload, 2 of length and 2 of CRC make 312, and 312 / 3 * 4 = 416.
    // The split drops the line ends, so the rows below add them back; first(4) leaves out the
    // empty piece after the last one.
    const QList<QByteArray> b_lines = b_frames.split('\n').first(4);  // 416 base64 characters
    QCOMPARE(b_lines.size(), 4);

    // Half markers must stay text: 06 is followed by an x, and 04 by the 06 that opens the next
    // frame. The reader has to give up the 04 and still see that 06 as the start of a marker.
    QTest::newRow("console text around frames") << QByteArray("boot\r\n") + a_frames + "$ \x06x\x04" + b_frames
                                                << QList<QByteArray>{a, b} << QByteArray("boot\r\n$ \x06x\x04") << 0;
    QTest::newRow("frames ending in CR LF")
        << QByteArray(a_frames).replace('\n', "\r\n") + QByteArray(b_frames).replace('\n', "\r\n")
        << QList<QByteArray>{a, b} << QByteArray() << 0;
    QTest::newRow("older length form") << old_length_form(a) + old_length_form(b) << QList<QByteArray>{a, b}
                                       << QByteArray() << 0;
    // Ten bytes are the marker and 8 base64 characters, with no line end. The new start marker in
    // mid-line ends that packet, which counts as dropped and does not turn up as text.
    QTest::newRow("start marker cuts a first frame")
        << a_frames.first(10) + b_frames << QList<QByteArray>{b} << QByteArray() << 1;
    // One whole line and part of a second are lost here, but the count is 1: it counts packets,
    // not lines.
    QTest::newRow("start marker cuts a later frame")
        << b_lines[0] + '\n' + b_lines[1].first(30) + a_frames << QList<QByteArray>{a} << QByteArray() << 1;
    QTest::newRow("packet never finished") << b_lines[0] + '\n' + a_frames << QList<QByteArray>{a} << QByteArray() << 1;
    QTest::newRow("bad CRC, then a good packet")
        << sim::wire::encode_frames(b, true) + a_frames << QList<QByteArray>{a} << QByteArray() << 1;
    // The asterisk is outside the base64 alphabet. The bad frame must be dropped without harming
    // the good one after it.
    QTest::newRow("not base64") << frame_line("\x06\x09", "AAA*") + a_frames << QList<QByteArray>{a} << QByteArray()
                                << 1;
    // With no packet open there is nothing to lose, so the line is swallowed: it is neither text
    // nor a dropped packet.
    QTest::newRow("continuation without a start")
        << frame_line("\x04\x14", "QUJD") + a_frames << QList<QByteArray>{a} << QByteArray() << 0;
    // An empty continuation adds no bytes and must not close the packet; the remaining three lines
    // complete it.
    QTest::newRow("empty continuation inside a packet")
        << b_lines[0] + '\n' + frame_line("\x04\x14", "") + b_lines[1] + '\n' + b_lines[2] + '\n' + b_lines[3] + '\n'
        << QList<QByteArray>{b} << QByteArray() << 0;
    // A marker with no line end in sight can't make the reader wait forever. It gives the 5000
    // characters and the line end back as text, without the two marker bytes, and drops no packet.
    QTest::newRow("marker in endless console text") << QByteArray("\x06\x09") + QByteArray(5000, 'z') + '\n' + a_frames
                                                    << QList<QByteArray>{a} << QByteArray(5000, 'z') + '\n'
                                                    << 0;
}

void TestSimUnits::wire_reader() {
    QFETCH(QByteArray, bytes);
    QFETCH(QList<QByteArray>, packets);
    QFETCH(QByteArray, text);
    QFETCH(int, dropped);
    // All at once and byte by byte: nothing depends on where reads split the stream.
    for (const bool bytewise : {false, true}) {
        sim::wire::FrameReader reader;
        QList<QByteArray> got;
        QByteArray seen;
        if (bytewise) {
            for (const char ch : bytes) {
                got += reader.feed(QByteArrayView(&ch, 1));
                // Text is collected after every byte, so joining the pieces must give the same
                // result as one read, with nothing repeated or lost.
                seen += reader.take_text();
            }
        } else {
            got = reader.feed(bytes);
            seen = reader.take_text();
        }
        QCOMPARE(got, packets);
        QCOMPARE(seen, text);
        // The count runs over the reader's whole life, so it is read once at the end, and each
        // pass has a new reader.
        QCOMPARE(reader.dropped(), dropped);
    }
}

#include "test_sim_units.moc"
