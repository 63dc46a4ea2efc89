// Serial framing, the SMP header and response decoding, against recorded real traffic, and
// that traffic replayed to the client on a pty.

#include "smp/client.h"
#include "smp/commands.h"
#include "smp/framing.h"
#include "smp/packet.h"
#include "support/pty_pair.h"

#include <QCborArray>
#include <QCborValue>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>
#include <mutex>

using namespace smp;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened, or that is not valid JSON, gives an empty object instead of an
// error. A loop over its contents would then check nothing and pass, which is why tests that loop
// over a recording first verify that it is not empty.
QJsonObject load_json(const QString& name) {
    QFile f(QStringLiteral(TW_FIXTURES_DIR "/smp/") + name);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// The same size and seed give the same bytes on each run, so a failure can be repeated from the
// numbers in its message. The bytes cover 0 to 255, including the markers and newlines that
// framing must hide.
QByteArray pseudo_random_bytes(int size, quint32 seed) {
    QRandomGenerator gen(seed);
    QByteArray out(size, '\0');
    for (char& c : out) c = char(gen.bounded(256));
    return out;
}

// The fixtures write CBOR byte strings as {"bytes_hex": "..."}: turn such JSON into the CBOR
// value a decoder should produce.
QCborValue json_to_cbor(const QJsonValue& v) {
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        // Only an object with this single key stands for a byte string. One with a further key is
        // converted as an ordinary map.
        if (o.size() == 1 && o.contains("bytes_hex"))
            return QCborValue(QByteArray::fromHex(o["bytes_hex"].toString().toLatin1()));
        QCborMap m;
        for (auto it = o.begin(); it != o.end(); ++it) m.insert(it.key(), json_to_cbor(it.value()));
        return m;
    }
    if (v.isArray()) {
        QCborArray a;
        for (const QJsonValue& item : v.toArray()) a.append(json_to_cbor(item));
        return a;
    }
    // Numbers become CBOR integers, with any fraction cut off, because the recorded responses hold
    // integers and a CBOR double would not compare equal to one.
    if (v.isDouble()) return QCborValue(qint64(v.toDouble()));
    return QCborValue::fromJsonValue(v);
}

// Compares maps by content: QJsonObject sorts its keys, so order is checked elsewhere.
bool same_content(const QCborMap& a, const QCborMap& b) {
    // With equal sizes and unique keys, finding each entry of a in b is enough: b has no room for
    // an extra key. A key that b lacks reads as undefined and so differs from the value in a.
    if (a.size() != b.size()) return false;
    for (auto it = a.constBegin(); it != a.constEnd(); ++it) {
        const QCborValue other = b.value(it.key());
        if (it.value().isMap() && other.isMap()) {
            if (!same_content(it.value().toMap(), other.toMap())) return false;
        } else if (it.value().isArray() && other.isArray()) {
            // Arrays must match in order, element by element. Maps directly inside them are again
            // compared without regard to key order, while other elements, nested arrays included,
            // go through plain !=.
            const QCborArray x = it.value().toArray(), y = other.toArray();
            if (x.size() != y.size()) return false;
            for (qsizetype i = 0; i < x.size(); ++i) {
                if (x[i].isMap() && y[i].isMap()) {
                    if (!same_content(x[i].toMap(), y[i].toMap())) return false;
                } else if (x[i] != y[i]) {
                    return false;
                }
            }
        } else if (it.value() != other) {
            return false;
        }
    }
    return true;
}

}  // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data runs first and fills
// the table for its namesake, which then runs once per row. The class has no members and no init
// or cleanup, so the tests share no state and can run alone.
class TestSmpFraming : public QObject {
    Q_OBJECT

private slots:
    void crc_check_value() {
        // CRC-16/XMODEM's published check value.
        QCOMPARE(crc16_xmodem("123456789"), quint16(0x31c3));
    }

    // One decoder serves the whole range, so anything left over from one packet would spoil the
    // next. Stepping through each size covers the different base64 paddings and the sizes at which
    // a packet spills into another frame.
    void round_trip_every_size_up_to_5000() {
        FrameDecoder decoder;
        for (int size = 0; size <= 5000; ++size) {
            const QByteArray packet = pseudo_random_bytes(size, quint32(size));
            const QByteArray frames = encode_frames(packet);
            for (const QByteArray& line : frames.split('\n')) {
                // The frames end in a newline, so split() leaves an empty piece after the last
                // one.
                if (line.isEmpty()) continue;
                // split() removed the newline, which counts towards the frame limit, so one byte
                // is added back.
                QVERIFY2(line.size() + 1 <= MAX_FRAME_BYTES, qPrintable(QString::number(size)));
            }
            const QList<QByteArray> out = decoder.feed(frames);
            QCOMPARE(out.size(), 1);
            QVERIFY2(out.first() == packet, qPrintable(QStringLiteral("size %1").arg(size)));
        }
        QCOMPARE(decoder.dropped(), 0);
    }

    void console_text_between_frames_split_at_every_byte() {
        const QByteArray a = pseudo_random_bytes(300, 1), b = pseudo_random_bytes(5, 2), c = pseudo_random_bytes(93, 3);
        const QByteArray noise1 = "uart:~$ log line \x06 with a stray marker byte\r\n";
        const QByteArray noise2 = "\x04 another\n[00:00:01.000] <inf> app: hello\r\n";
        const QByteArray stream = noise1 + encode_frames(a) + noise2 + encode_frames(b) + encode_frames(c) + "prompt> ";
        const QList<QByteArray> expected{a, b, c};
        // Serial reads can end anywhere, even between the two bytes of a marker. Each cut gets a
        // fresh decoder, and the cuts at 0 and at the full size also cover an empty feed.
        for (int split = 0; split <= stream.size(); ++split) {
            FrameDecoder decoder;
            QList<QByteArray> got = decoder.feed(QByteArrayView(stream).first(split));
            got += decoder.feed(QByteArrayView(stream).sliced(split));
            QVERIFY2(got == expected, qPrintable(QStringLiteral("split at %1").arg(split)));
            QCOMPARE(decoder.dropped(), 0);
            // Text outside frames is kept for the caller rather than thrown away. The lone 06 and
            // 04 bytes in the noise lack their second marker byte, so they must neither swallow
            // that text nor count as a dropped packet.
            const QByteArray text = decoder.take_text();
            QVERIFY(text.contains("log line"));
            QVERIFY(text.contains("<inf> app: hello"));
        }
    }

    void bad_crc_or_length_drops_only_that_packet_data() {
        QTest::addColumn<int>("packet_size");
        QTest::addColumn<int>("raw_offset");  // which byte of the raw (length || packet || CRC) to flip
        // The raw bytes are two of length, the packet, then two of CRC. A packet of 10 gives 14
        // raw bytes, so offset 13 is the last CRC byte, and 14 is no multiple of 3, so the base64
        // is padded. A packet of 11 gives 15 bytes and no padding.
        QTest::newRow("crc, padded text") << 10 << 13;
        QTest::newRow("crc, unpadded text") << 11 << 14;
        QTest::newRow("payload, multi-frame") << 400 << 200;
        // Offset 1 is the low length byte. For a packet of 40 it holds 42, and the flip turns it
        // into 106, more than the bytes that follow.
        QTest::newRow("length field") << 40 << 1;
    }
    void bad_crc_or_length_drops_only_that_packet() {
        QFETCH(int, packet_size);
        QFETCH(int, raw_offset);
        const QByteArray bad_packet = pseudo_random_bytes(packet_size, 7);
        QByteArray raw;
        // The length counts the packet plus its CRC but not itself, high byte first: a packet of
        // 400 gives 402, written as 01 92.
        raw.append(char((packet_size + 2) >> 8)).append(char((packet_size + 2) & 0xff)).append(bad_packet);
        const quint16 crc = crc16_xmodem(bad_packet);
        raw.append(char(crc >> 8)).append(char(crc & 0xff));
        // The flip comes after the CRC is computed and before the base64 step. The text therefore
        // stays valid base64, and only the length or CRC check can notice the damage.
        // encode_frames() cannot be used here because it would write a matching CRC.
        raw[raw_offset] = char(raw[raw_offset] ^ 0x40);
        const QByteArray text = raw.toBase64();
        QByteArray corrupt;
        // The first piece gets the start marker 06 09 and the later ones the continuation marker
        // 04 14, as in a real multi-frame packet.
        for (qsizetype pos = 0; pos < text.size(); pos += MAX_FRAME_TEXT)
            corrupt +=
                (pos == 0 ? QByteArray("\x06\x09") : QByteArray("\x04\x14")) + text.mid(pos, MAX_FRAME_TEXT) + '\n';

        const QByteArray good1 = pseudo_random_bytes(20, 8), good2 = pseudo_random_bytes(250, 9);
        FrameDecoder decoder;
        QList<QByteArray> got = decoder.feed(encode_frames(good1) + corrupt);
        // The second good packet arrives in a separate feed, so state left behind by the bad one
        // would show here as well.
        got += decoder.feed(encode_frames(good2));
        QCOMPARE(got, (QList<QByteArray>{good1, good2}));
        // A damaged packet counts once, however many frames carried it.
        QCOMPARE(decoder.dropped(), 1);
    }

    // Line noise that opens a frame and never ends it, or ends it at once.
    void broken_frames_cost_at_most_their_own_packet_data() {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QByteArrayList>("expected");
        // In these rows a packet counts as dropped once a newline has ended its start frame. A
        // start cut short by another marker byte, or a continuation with no packet open, leaves
        // the count at 0.
        QTest::addColumn<int>("dropped");
        const QByteArray a = pseudo_random_bytes(30, 11), b = pseudo_random_bytes(300, 12),
                         c = pseudo_random_bytes(1, 13);
        const QByteArray fa = encode_frames(a), fb = encode_frames(b), fc = encode_frames(c);
        QTest::newRow("empty start frame") << QByteArray("\x06\x09\n") + fa << QByteArrayList{a} << 1;
        QTest::newRow("empty start frame, CR LF") << QByteArray("\x06\x09\r\n") + fa << QByteArrayList{a} << 1;
        QTest::newRow("empty continuation frame") << QByteArray("\x04\x14\n") + fa << QByteArrayList{a} << 0;
        // The literals are split after \x09 because a hex escape takes in each hex digit that
        // follows, and the A's of the text would become part of it.
        QTest::newRow("unended start marker before every answer") << "\x06\x09" + fa +
                                                                         "\x06\x09"
                                                                         "AAAA" +
                                                                         fb + "\x06\x09=" + fc
                                                                  << QByteArrayList{a, b, c} << 0;
        QTest::newRow("unended continuation marker before an answer") << "\x04\x14QUJD" + fa << QByteArrayList{a} << 0;
        QTest::newRow("stray marker byte inside a frame") << "\x06\x09"
                                                             "AAAA\x06zz\n" +
                                                                 fa
                                                          << QByteArrayList{a} << 0;
        // The first frame of b complete, its second cut off by a's start.
        QTest::newRow("an answer cut off by the next")
            << fb.first(MAX_FRAME_BYTES + 30) + fa + fc << QByteArrayList{a, c} << 1;
    }
    void broken_frames_cost_at_most_their_own_packet() {
        QFETCH(QByteArray, stream);
        QFETCH(QByteArrayList, expected);
        QFETCH(int, dropped);
        // The decision to drop a frame must not depend on how the bytes were grouped, so packets
        // and drop count are checked for each possible cut.
        for (int split = 0; split <= stream.size(); ++split) {
            FrameDecoder decoder;
            QList<QByteArray> got = decoder.feed(QByteArrayView(stream).first(split));
            got += decoder.feed(QByteArrayView(stream).sliced(split));
            QVERIFY2(got == expected, qPrintable(QStringLiteral("split at %1: %2 packets").arg(split).arg(got.size())));
            QCOMPARE(decoder.dropped(), dropped);
        }
    }

    // Integers that arrive as something else, from the wire: CBOR has no 64-bit limit, Qt
    // turns what does not fit into a double (or, for -2^64, into 0), and a double is no integer.
    void numbers_that_are_not_integers_make_a_response_malformed_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QByteArray>("number");  // CBOR, hex
        const QList<QPair<const char*, QByteArray>> numbers{{"1.5", "f93e00"},
                                                            {"NaN", "f97e00"},
                                                            {"1e300", "fb7e37e43c8800759c"},
                                                            {"2^64-1", "1bffffffffffffffff"},
                                                            {"-2^64", "3bffffffffffffffff"},
                                                            {"-2^63-1", "3b8000000000000000"},
                                                            {"bignum 2^64", "c249010000000000000000"},
                                                            {"text", "6131"}};
        const QStringList fields{"rc",        "err.rc",          "err.group", "images.slot", "images.image",
                                 "buf_count", "fields.tx_bytes", "off",       "ret"};
        // Eight numbers times nine fields give 72 rows, named like "err.rc 1.5".
        for (const auto& [name, hex] : numbers)
            for (const QString& field : fields) QTest::newRow(qPrintable(field + " " + name)) << field << hex;
        // 65536 is a proper integer but one more than a 16-bit group can hold. It must be refused
        // rather than cut down to 0.
        QTest::newRow("err.group beyond 16 bits") << "err.group" << QByteArray("1a00010000");
        // The byte 20 is CBOR for -1, which would turn into 65535 if it were simply cast to 16
        // bits.
        QTest::newRow("err.group negative") << "err.group" << QByteArray("20");
        // No typed decoder below is chosen for the field r, so the refusal has to come from
        // reading the packet or its error part.
        QTest::newRow("-2^64 anywhere") << "r" << QByteArray("3bffffffffffffffff");
    }
    void numbers_that_are_not_integers_make_a_response_malformed() {
        QFETCH(QString, field);
        QFETCH(QByteArray, number);
        // The map is built with a stand-in integer, whose CBOR is then replaced by the number's.
        const qint64 stand_in = 0x123456789abcdef0;
        // The byte 1b announces an eight-byte unsigned integer and the value follows, high byte
        // first. This is what toCbor() writes for the integer above, so it can be found in the
        // payload.
        const QByteArray stand_in_cbor = QByteArray::fromHex("1b123456789abcdef0");
        QCborMap map;
        // "err.group" splits into err and group. A name without a dot, such as "rc", gives an
        // empty inner part and is used as a top-level key.
        const QString outer = field.section('.', 0, 0), inner = field.section('.', 1);
        if (field.startsWith("err.")) {
            map.insert(QStringLiteral("err"), QCborMap{{"rc", 1}, {inner, stand_in}});
        } else if (outer == "images") {
            map.insert(QStringLiteral("images"),
                       QCborArray{QCborMap{{"slot", 0}, {"version", "1.0.0"}, {inner, stand_in}}});
        } else if (outer == "fields") {
            map.insert(QStringLiteral("fields"), QCborMap{{"rx_bytes", 7}, {inner, stand_in}});
        } else {
            // These two entries give the decoders valid values for their other fields, so that the
            // field under test is the one at fault. When that field is off itself, the insert
            // below replaces the 0.
            map.insert(QStringLiteral("buf_size"), 512);
            map.insert(QStringLiteral("off"), 0);
            map.insert(outer, stand_in);
        }
        QByteArray payload = QCborValue(map).toCbor();
        // Exactly one match means that the replacement changes the intended field and nothing
        // else.
        QCOMPARE(payload.count(stand_in_cbor), 1);
        // Swapping the bytes keeps the CBOR well formed although the lengths differ, because a map
        // states its number of entries, not its size in bytes.
        payload.replace(stand_in_cbor, QByteArray::fromHex(number));
        const Packet packet{Header{}, payload};
        // As the client reads it: the packet, the error part, then each decoder of the field.
        auto decode = [&] {
            const RawResponse raw = RawResponse::from_packet(packet);
            // For rc and the err fields the exception must already have come from from_packet() or
            // error(). If error() accepted the bad number, this return would lead to the QFAIL
            // below.
            if (raw.error()) return;
            if (outer == "images") ImageStateResponse::decode(raw.map);
            else if (outer == "fields") StatGroupDataResponse::decode(raw.map);
            else if (outer == "buf_count") McumgrParamsResponse::decode(raw.map);
            else if (outer == "off") ImageUploadResponse::decode(raw.map), FileUploadResponse::decode(raw.map);
            else if (outer == "ret") ShellExecResponse::decode(raw.map);
        };
        try {
            // QFAIL returns from the test without throwing, so the handler below does not catch
            // it. An exception of another type is not caught here either and fails the row.
            decode();
            QFAIL("the response must be refused as malformed");
        } catch (const SmpMalformedResponse& e) {
            QVERIFY2(QString::fromUtf8(e.what()).startsWith("Malformed "), e.what());
        }
    }

    void header_round_trip_and_bits() {
        Header h;
        h.version = SMP_V2;
        h.op = Op::WriteResponse;
        h.group = 0x1234;
        h.sequence = 0xfe;
        h.command = 7;
        const QByteArray packet = encode_packet(h, QByteArray("\xa0", 1));
        // In 0b the low three bits are the op, 3, and the next bits the version, 1 for SMP_V2.
        // Then come flags 00, length 0001, group 1234, sequence fe, command 07 and the one payload
        // byte a0, an empty map.
        QCOMPARE(packet.toHex(), QByteArray("0b00000112 34fe07a0").replace(' ', ""));
        const auto back = decode_packet(packet);
        QVERIFY(back);
        QCOMPARE(back->header.version, SMP_V2);
        QCOMPARE(back->header.op, Op::WriteResponse);
        QCOMPARE(back->header.group, quint16(0x1234));
        QCOMPARE(back->header.sequence, quint8(0xfe));
        QCOMPARE(back->header.command, quint8(7));
        QVERIFY(!decode_packet(packet + "x"));  // header length disagrees with the bytes
        // Seven bytes are one short of the header.
        QVERIFY(!decode_packet(packet.first(7)));
    }

    // Lines two independent clients wrote: our encoder writes the same bytes, our decoder
    // reads the same packets.
    void real_client_requests() {
        const QJsonObject clients = load_json("real-client-requests.json")["clients"].toObject();
        QVERIFY(!clients.isEmpty());
        int checked = 0;
        for (const QString& client : clients.keys()) {
            for (const QJsonValue& v : clients[client].toArray()) {
                const QJsonObject r = v.toObject();
                QByteArray lines;
                for (const QJsonValue& l : r["lines_hex"].toArray())
                    lines += QByteArray::fromHex(l.toString().toLatin1());
                const QByteArray packet = QByteArray::fromHex(r["smp_packet_hex"].toString().toLatin1());
                // Comparing in both directions matters: an encoder and a decoder that shared the
                // same mistake would still pass a round trip.
                QCOMPARE(encode_frames(packet), lines);
                FrameDecoder decoder;
                QCOMPARE(decoder.feed(lines), QList<QByteArray>{packet});
                ++checked;
            }
        }
        // Guards against a recording whose lists are empty, for which the loops would check
        // nothing.
        QVERIFY(checked > 10);
    }

    // A real older server: length without the CRC, SMP v1, shell exec answering `rc`.
    void real_server_responses() {
        const QJsonArray exchanges = load_json("real-server-exchanges.json")["exchanges"].toArray();
        QVERIFY(!exchanges.isEmpty());
        for (const QJsonValue& v : exchanges) {
            const QJsonObject x = v.toObject();
            const QString what = x["what"].toString();
            const QJsonObject expected = x["response_decoded"].toObject();
            const QJsonObject eh = expected["header"].toObject();

            FrameDecoder decoder;
            const QList<QByteArray> packets =
                decoder.feed(QByteArray::fromHex(x["response_bytes_hex"].toString().toLatin1()));
            QVERIFY2(packets.size() == 1, qPrintable(what));
            const auto packet = decode_packet(packets.first());
            QVERIFY2(packet, qPrintable(what));
            QCOMPARE(int(packet->header.op), eh["op"].toInt());
            QCOMPARE(int(packet->header.group), eh["group"].toInt());
            QCOMPARE(int(packet->header.sequence), eh["sequence"].toInt());
            QCOMPARE(int(packet->header.command), eh["command"].toInt());
            QCOMPARE(int(packet->header.version), eh["version"].toInt());

            const RawResponse response = RawResponse::from_packet(*packet);
            QVERIFY2(same_content(response.map, json_to_cbor(expected["map"]).toMap()), qPrintable(what));
            // A map without rc reads as 0 here, which matches the rule that a missing rc means
            // success.
            const qint64 rc = expected["map"].toObject()["rc"].toInteger();
            QCOMPARE(response.is_error(), rc != 0);
            if (rc != 0) QCOMPARE(response.error()->rc, rc);

            // The recorded request lines decode too (a test script wrote them).
            FrameDecoder request_decoder;
            const auto requests =
                request_decoder.feed(QByteArray::fromHex(x["request_frames_hex"].toString().toLatin1()));
            QCOMPARE(requests.size(), 1);
            QVERIFY(decode_packet(requests.first()));
        }
    }

    // The recorded server answers the client itself: the client must write each recorded request
    // byte for byte and take the recorded answer as its response (strict op, group, command and
    // sequence checks included), decoded as the recording says.
    void real_server_replayed_to_client() {
        const QJsonArray exchanges = load_json("real-server-exchanges.json")["exchanges"].toArray();
        QVERIFY(!exchanges.isEmpty());
        PtyPair pty;
        QVERIFY(pty.ok());
        // The answering lambda and the checks below both use the list of written lines, so each of
        // them takes this mutex.
        std::mutex mutex;
        QList<QByteArray> written;  // each request line the client wrote
        QByteArray partial;
        PtyResponder server(pty, [&](const QByteArray& in) {
            std::lock_guard lock(mutex);
            partial += in;
            QByteArray out;
            // A read may bring part of a line or several lines. Complete lines are taken out one
            // by one, and the rest waits in partial for the next call.
            for (qsizetype end; (end = partial.indexOf('\n')) >= 0;) {
                written.append(partial.first(end + 1));
                partial.remove(0, end + 1);
                // Answers are chosen by count, not by content: the third line written gets the
                // third recorded answer. The requests must therefore go out in recorded order, and
                // a line beyond the last recording gets no answer.
                if (written.size() <= exchanges.size())  // the answer recorded for this request
                    out +=
                        QByteArray::fromHex(exchanges[written.size() - 1]["response_bytes_hex"].toString().toLatin1());
            }
            return out;
        });

        SmpClient client(pty.slave_path(), DEFAULT_BAUD, 1, 2s);
        client.connect();
        // One client sends the whole series because the sequence number is not part of the
        // Request. The client counts it itself, and it has to reach the recorded value at each
        // step.
        for (const QJsonValue& x : exchanges) {
            const QString what = x["what"].toString();
            // The recorded request (one frame): length, 8-byte header, CBOR, CRC.
            const QByteArray line = QByteArray::fromHex(x["request_frames_hex"].toString().toLatin1());
            // Removes the two marker bytes and the newline, leaving the base64 text. In the
            // decoded bytes the header starts at 2, so the group is at 6 and 7, the sequence at 8,
            // the command at 9 and the CBOR from 10 up to the two CRC bytes.
            const QByteArray raw = QByteArray::fromBase64(line.sliced(2).chopped(1));
            Request request;
            // The mask keeps the op and leaves out the version bits above it, so 0b would give 3.
            request.op = Op(quint8(raw[2]) & 0x7);
            request.group = quint16((quint8(raw[6]) << 8) | quint8(raw[7]));
            request.command = quint8(raw[9]);
            request.body = QCborValue::fromCbor(raw.sliced(10).chopped(2)).toMap();

            RawResponse response;
            try {
                // An answer with a non-zero rc is expected to come back as a response, to be
                // compared below. An exception here means that no usable answer was received.
                response = client.request_raw(request);
            } catch (const SmpFailure& e) {
                QFAIL(qPrintable(what + ": " + QString::fromStdString(e.what())));
            }
            const QJsonObject expected = x["response_decoded"].toObject();
            const QJsonObject eh = expected["header"].toObject();
            QCOMPARE(int(response.header.version), eh["version"].toInt());
            QCOMPARE(int(response.header.op), eh["op"].toInt());
            QCOMPARE(int(response.header.group), eh["group"].toInt());
            QCOMPARE(int(response.header.sequence), eh["sequence"].toInt());
            QCOMPARE(int(response.header.command), eh["command"].toInt());
            QCOMPARE(int(response.header.length), eh["length"].toInt());
            QVERIFY2(same_content(response.map, json_to_cbor(expected["map"]).toMap()), qPrintable(what));
            const qint64 rc = expected["map"].toObject()["rc"].toInteger();
            QCOMPARE(response.is_error(), rc != 0);
            if (rc != 0) QCOMPARE(response.error()->rc, rc);

            // Taken only after the answer has arrived and released at the end of each round.
            // Holding it during a request would keep the lambda from answering.
            std::lock_guard lock(mutex);
            QVERIFY2(!written.isEmpty(), qPrintable(what));
            QCOMPARE(written.last().toHex(), line.toHex());
        }
        std::lock_guard lock(mutex);
        // Each exchange must have cost exactly one line. A request sent twice would be noticed
        // here even if its answer had been accepted.
        QCOMPARE(written.size(), exchanges.size());
    }

    void typed_responses_from_real_server() {
        const QJsonArray exchanges = load_json("real-server-exchanges.json")["exchanges"].toArray();
        // Finds a recording by its description and decodes it without checking that it holds a
        // packet, which real_server_responses() does for each of them. An unknown description
        // gives an empty response.
        auto response_of = [&](const QString& what) {
            for (const QJsonValue& v : exchanges) {
                if (v["what"].toString() != what) continue;
                FrameDecoder d;
                return RawResponse::from_packet(
                    *decode_packet(d.feed(QByteArray::fromHex(v["response_bytes_hex"].toString().toLatin1())).first()));
            }
            return RawResponse{};
        };
        const Response<ImageStateResponse> state(response_of("image state read"));
        QVERIFY(state.is_success());
        QCOMPARE(state.value().images.size(), 1);
        const ImageSlotState& slot = state.value().images.first();
        QVERIFY(!slot.image);
        QCOMPARE(slot.slot, 0);
        QCOMPARE(slot.version, QStringLiteral("1.0.0"));
        QCOMPARE(slot.hash.toHex(), QByteArray("e6e2fe8beeaa399168ff3eef0c5255050c644bce9584751624a15ece4f190796"));
        QVERIFY(slot.confirmed && slot.active && slot.bootable && !slot.pending && !slot.permanent);

        const Response<StatGroupDataResponse> stats(response_of("statistics group data smp_svr_stats"));
        QVERIFY(stats.is_success());  // rc 0 is success
        QCOMPARE(stats.value().name, QStringLiteral("smp_svr_stats"));
        // The device's order, not sorted: "ticks" before "s1".
        QCOMPARE(stats.value().fields, (QList<QPair<QString, qint64>>{{"ticks", 1}, {"s1", 0}}));

        const Response<ShellExecResponse> shell(response_of("shell exec kernel version"));
        QVERIFY(shell.is_success());
        QCOMPARE(shell.value().o, QStringLiteral("\r\nZephyr version 2.7.0\r\n"));
        QCOMPARE(shell.value().ret, std::optional<qint64>(0));  // from `rc` on this older server

        const Response<McumgrParamsResponse> params(response_of("os mcumgr parameters (not supported by this server)"));
        QVERIFY(params.is_error());
        QCOMPARE(params.error().rc, 8);
        // The error can be read from the response, but asking it for a value throws, so a caller
        // cannot mistake a refusal for a result.
        QVERIFY_THROWS_EXCEPTION(SmpErrorResponse, params.value());
    }

    void response_forms_data() {
        QTest::addColumn<QString>("diag");  // the map, built below from a small description
        QTest::addColumn<bool>("is_error");
        QTest::addColumn<QString>("error_text");
        QTest::newRow("v1 rc and rsn") << "rc=3,rsn=busy" << true << "rc=3 rsn='busy'";
        QTest::newRow("v1 rc only") << "rc=8" << true << "rc=8";
        QTest::newRow("v1 rc 0 is success") << "rc=0" << false << "";
        QTest::newRow("v2 err") << "err.group=1,err.rc=5" << true << "group=1 rc=5";
        // Unlike a top-level rc of 0, an err map marks an error by being there, whatever its rc
        // says.
        QTest::newRow("v2 err with rc 0 still an error") << "err.group=9,err.rc=0" << true << "group=9 rc=0";
        QTest::newRow("no rc at all") << "r=x" << false << "";
    }
    void response_forms() {
        QFETCH(QString, diag);
        QFETCH(bool, is_error);
        QFETCH(QString, error_text);
        QCborMap map, err;
        for (const QString& part : diag.split(',')) {
            const QString key = part.section('=', 0, 0), value = part.section('=', 1);
            bool number = false;
            const qint64 n = value.toLongLong(&number);
            // The type matters as much as the value: "3" must go in as an integer, since text in a
            // number field is malformed, while "busy" stays text.
            const QCborValue cv = number ? QCborValue(n) : QCborValue(value);
            if (key.startsWith("err.")) err.insert(key.mid(4), cv);
            else map.insert(key, cv);
        }
        // Added only when a row has err parts, as an empty err map would be a different case from
        // having none.
        if (!err.isEmpty()) map.insert(QStringLiteral("err"), err);
        RawResponse r;
        r.map = map;
        // The header keeps its defaults in each row, so the two error forms are told apart by the
        // map alone and not by the SMP version.
        QCOMPARE(r.is_error(), is_error);
        if (is_error) QCOMPARE(r.error()->to_string(), error_text);
    }

    void malformed_payloads_are_failures() {
        Packet p;
        p.payload = QByteArray("\x83\x01\x02\x03", 4);  // an array, not a map
        QVERIFY_THROWS_EXCEPTION(SmpMalformedResponse, RawResponse::from_packet(p));
        // a1 opens a map with one entry and 61 a text key of one byte, but that byte and the value
        // are not there.
        p.payload = QByteArray("\xa1\x61", 2);  // cut off
        QVERIFY_THROWS_EXCEPTION(SmpMalformedResponse, RawResponse::from_packet(p));
        QCborMap no_off;
        no_off.insert(QStringLiteral("rc"), 0);
        // An rc of 0 is not enough for an upload answer: without off the client could not tell
        // where to go on.
        QVERIFY_THROWS_EXCEPTION(SmpMalformedResponse, ImageUploadResponse::decode(no_off));
    }

    void request_encodings() {
        // Wire forms the server side reads: keys and types.
        const Request echo = EchoRequest{"Connection test ok"}.encode();
        QCOMPARE(echo.op, Op::Write);
        QCOMPARE(echo.group, group::OS);
        QCOMPARE(echo.command, command::OS_ECHO);
        QCOMPARE(echo.body.value(QStringLiteral("d")).toString(), QStringLiteral("Connection test ok"));

        const Request shell = ShellExecRequest{{"modem version"}}.encode();
        QCOMPARE(shell.group, group::SHELL);
        // The command line stays one array element, space included, and is not split into words.
        QCOMPARE(shell.body.value(QStringLiteral("argv")).toArray(), QCborArray{"modem version"});

        const Request state = ImageStateWriteRequest{QByteArray(32, '\x01'), true}.encode();
        QCOMPARE(state.op, Op::Write);
        QCOMPARE(state.body.value(QStringLiteral("hash")).toByteArray(), QByteArray(32, '\x01'));
        QCOMPARE(state.body.value(QStringLiteral("confirm")).toBool(), true);
        QCOMPARE(ImageStateReadRequest{}.encode().op, Op::Read);
        // A read without arguments has an empty map as its body.
        QCOMPARE(ImageStateReadRequest{}.encode().body.size(), 0);

        const Request stat = StatGroupDataRequest{"qvl_capabilities"}.encode();
        QCOMPARE(stat.op, Op::Read);
        QCOMPARE(stat.group, group::STAT);
        QCOMPARE(McumgrParamsRequest{}.encode().command, command::OS_MCUMGR_PARAMS);
        QCOMPARE(ResetRequest{}.encode().body.size(), 0);
    }
};

// The tests need an application object but no display, so they also run on a machine without one.
// The moc output is included after this because a class with Q_OBJECT is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestSmpFraming)
#include "test_smp_framing.moc"
