// The SMP client against a fake device on a pseudo-terminal.

#include "smp/client.h"
#include "support/log_capture.h"
#include "support/pty_pair.h"

#include <QCborArray>
#include <QCborValue>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>
#include <QtTest>
#include <mutex>

using namespace smp;
using namespace std::chrono_literals;

namespace {

// Answers each request packet with what `answer` returns (raw bytes: frames, noise, or nothing).
class FakeDevice {
public:
    using Answer = std::function<QByteArray(const Packet& request, const QCborMap& body)>;

    // The handler handed to the responder captures `this` and uses the decoder, the mutex and the
    // request list, so a FakeDevice must stay at one address while the responder lives. Requests
    // are recorded and answered inside that handler, while a test's own thread is blocked in a
    // client call.
    explicit FakeDevice(Answer answer) : _answer(std::move(answer)) {
        _responder = std::make_unique<PtyResponder>(_pty, [this](const QByteArray& in) {
            QByteArray out;
            // One read may complete no packet, one or several. The decoder keeps what is left over
            // between reads, and the answers to all packets completed by this read go out as one
            // run of bytes, in the order of the requests.
            for (const QByteArray& bytes : _decoder.feed(in)) {
                const auto packet = decode_packet(bytes);
                // A packet that does not decode is neither recorded nor answered, so to the client
                // it looks like a silent device.
                if (!packet) continue;
                const QCborMap body = QCborValue::fromCbor(packet->payload).toMap();
                {
                    // The request is recorded before its answer is made, so a test that has
                    // received an answer finds the request in requests(). The lock ends with this
                    // block and is not held while the answer is computed.
                    std::lock_guard lock(_mutex);
                    _requests.append(*packet);
                }
                out += _answer(*packet, body);
            }
            return out;
        });
    }
    // The responder is stopped before any member goes away, because its handler still reaches into
    // the decoder, the answer function and the request list.
    ~FakeDevice() { _responder->stop(); }

    QString port() const { return _pty.slave_path(); }
    bool ok() const { return _pty.ok(); }
    // Returns a copy taken under the lock, so a test can walk through it while the handler goes on
    // appending.
    QList<Packet> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }

private:
    PtyPair _pty;
    // Used by the responder's handler alone, so it needs no lock, unlike the request list.
    FrameDecoder _decoder;
    Answer _answer;
    mutable std::mutex _mutex;
    QList<Packet> _requests;
    // Declared last and therefore destroyed first, before the pseudo-terminal it was given and the
    // members its handler uses.
    std::unique_ptr<PtyResponder> _responder;
};

// The response to `request` (or, with overrides, a deliberately wrong one).
QByteArray reply(const Packet& request, const QCborMap& map, std::optional<quint8> sequence = {},
                 std::optional<quint8> command = {}, quint8 version = SMP_V1) {
    // Starting from the request's header carries over its group, sequence and command, the fields
    // that tie an answer to its request. The overrides then break exactly the field a test wants
    // broken.
    Header h = request.header;
    h.op = response_op(request.header.op);
    h.version = version;
    if (sequence) h.sequence = *sequence;
    if (command) h.command = *command;
    return encode_frames(encode_packet(h, QCborValue(map).toCbor()));
}

// Keys are inserted in the order given; a key given twice keeps the later value.
QCborMap map_of(std::initializer_list<std::pair<QString, QCborValue>> items) {
    QCborMap m;
    for (const auto& [k, v] : items) m.insert(k, v);
    return m;
}

// The op is not compared, so a read and a write of the same command both match.
bool is(const Packet& p, quint16 group, quint8 command) {
    return p.header.group == group && p.header.command == command;
}

// An upload server: keeps the bytes, answers the next offset; `on_chunk` may change the answer.
struct UploadServer {
    // With 0, handle() answers the parameters request with rc 8. Any other value, even a negative
    // one, is reported to the client as it stands.
    qint64 buf_size = 0;   // 0: does not know MCUmgr parameters
    qint64 buf_count = 1;  // 1: room for one request, one chunk in flight
    QByteArray received;
    // Stays -1 until a chunk at offset 0 brings a length, which keeps "never announced" apart from
    // an announced length of 0.
    qint64 announced_len = -1;
    QByteArray first_sha;
    QString name;
    int chunks = 0;
    int largest_packet = 0;
    std::function<std::optional<QByteArray>(const Packet&, const QCborMap&, int chunk)> on_chunk;

    // Parameters requests are answered first and are not counted; whatever else arrives is treated
    // as an upload chunk. `on_chunk` runs before the data is stored. If it returns nullopt, the
    // chunk is stored and acknowledged as usual. If it returns bytes, these are sent instead and
    // nothing is stored, unless the hook calls store() itself. An empty QByteArray therefore means
    // silence, not "no opinion".
    QByteArray handle(const Packet& p, const QCborMap& body) {
        if (is(p, group::OS, command::OS_MCUMGR_PARAMS)) {
            if (buf_size == 0) return reply(p, map_of({{"rc", 8}}));
            return reply(p, map_of({{"buf_size", buf_size}, {"buf_count", buf_count}}));
        }
        // Counted before the hook runs, so the hook sees the first chunk as 1. A chunk sent again
        // gets a new number: the repeat of chunk 2 is chunk 3.
        ++chunks;
        // Measured as header plus payload, before the packet is encoded into frames, which is the
        // size the tests hold against `buf_size`.
        largest_packet = std::max(largest_packet, int(HEADER_SIZE + p.payload.size()));
        if (on_chunk)
            if (auto custom = on_chunk(p, body, chunks)) return *custom;
        store(body);
        return reply(p, map_of({{"rc", 0}, {"off", qint64(received.size())}}));
    }

    // Takes a chunk only where the received data ends. With 500 bytes held, a chunk at offset 300
    // or 700 leaves them untouched and handle() answers 500 again. That makes a repeated chunk
    // harmless and tells the client where to go on.
    void store(const QCborMap& body) {
        const qint64 off = body.value(QStringLiteral("off")).toInteger();
        // Offset 0 begins a new upload and drops the bytes of the one before, so one server can
        // take several uploads in a row.
        if (off == 0) {
            announced_len = body.value(QStringLiteral("len")).toInteger(-1);
            first_sha = body.value(QStringLiteral("sha")).toByteArray();
            received.clear();
        }
        if (body.contains(QStringLiteral("name"))) name = body.value(QStringLiteral("name")).toString();
        if (off == received.size()) received += body.value(QStringLiteral("data")).toByteArray();
    }
};

// A device that loses track of an upload in the ways `fault` names (see the table in
// device_that_no_longer_knows_the_upload), answering image state reads with `slot1_hash`.
struct ForgetfulDevice {
    QString fault;
    int buf_count = 1;
    qint64 total = 0;
    QByteArray slot1_hash;  // empty: no slot-1 entry
    int slot1_slot = 1;     // where that entry claims to be
    QByteArray received;
    bool finished = false;
    // Stays set across a restart, so just one completion goes unanswered and a second run can end
    // with a proper answer.
    bool lost_one = false;
    int forgot = 0;
    int starts = 0;  // chunks at offset 0
    int state_reads = 0;

    // The order of the checks matters. A chunk at offset 0 first clears the old upload, then the
    // faults that refuse a chunk get their turn, then the finished state, and only after that is
    // data stored.
    QByteArray handle(const Packet& p, const QCborMap& body) {
        if (is(p, group::OS, command::OS_MCUMGR_PARAMS))
            return reply(p, map_of({{"buf_size", 512}, {"buf_count", buf_count}}));
        if (is(p, group::IMAGE, command::IMAGE_STATE)) {
            // Counted so that a test can tell whether the client looked at the slots before it
            // decided to start over.
            ++state_reads;
            QCborArray images{map_of({{"slot", 0}, {"version", "1.0.0"}, {"hash", QByteArray(32, 'a')}})};
            if (!slot1_hash.isEmpty())
                images.append(map_of({{"slot", slot1_slot}, {"version", "2.0.0"}, {"hash", slot1_hash}}));
            return reply(p, map_of({{"images", images}}));
        }
        const qint64 off = body.value(QStringLiteral("off")).toInteger();
        const QByteArray data = body.value(QStringLiteral("data")).toByteArray();
        const QByteArray unknown = reply(p, map_of({{"rc", 3}, {"rsn", "no upload in progress"}}));
        // A restart also leaves the finished state. Otherwise the first chunk of a second run
        // would be answered as a repeat after the end.
        if (off == 0) {
            ++starts;
            received.clear();
            finished = false;
        }
        // Refuses the chunk that would complete the upload, in every run. With a total of 3000, a
        // chunk at 2700 with 300 bytes is refused, while the chunks before it are taken normally.
        if (fault == "last refused" && off + data.size() == total) return unknown;
        // A reset: the upload is forgotten, once or in each of the two runs.
        if (fault.startsWith("forgets") && off >= 1000 && forgot < (fault == "forgets twice" ? 2 : 1)) {
            ++forgot;
            received.clear();
            return unknown;
        }
        // Reached when a chunk comes after the whole upload is in, that is, when the client
        // repeats the last chunk because its answer was lost. One fault answers with the total;
        // the others deny knowing the upload.
        if (finished) return fault == "final offset" ? reply(p, map_of({{"off", total}})) : unknown;
        if (off == received.size()) received += data;
        if (received.size() == total) {
            finished = true;
            // The "forgets" faults do not lose the last answer as well, so their rows test the
            // reset by itself.
            if (!lost_one && !fault.startsWith("forgets")) {
                lost_one = true;
                return {};  // the device is done; its answer is lost on the line
            }
        }
        return reply(p, map_of({{"off", qint64(received.size())}}));
    }
};

// `frames` with a character of the last frame changed: the packet no longer passes its CRC.
QByteArray with_bad_crc(QByteArray frames) {
    // Picks 'B' when the character is already 'A', so the text changes in every case. `frames`
    // must hold at least three characters; the argument is a copy, so the caller's intact frames
    // stay as they are.
    frames[frames.size() - 3] = frames[frames.size() - 3] == 'A' ? 'B' : 'A';
    return frames;
}

// The offsets of the `group`/`command` upload's chunks among `requests`, in the order sent.
QList<qint64> chunk_offsets(const QList<Packet>& requests, quint16 group, quint8 command) {
    // Repeats are kept. A chunk sent twice shows up as the same offset twice, which the callers
    // look for by comparing the list with a set of its values.
    QList<qint64> out;
    for (const Packet& p : requests)
        if (is(p, group, command))
            out.append(QCborValue::fromCbor(p.payload).toMap().value(QStringLiteral("off")).toInteger());
    return out;
}

// The same size always gives the same bytes. Since i * 7 alone repeats every 256 bytes, i / 251
// shifts the pattern: byte 0 is 0, but byte 256 is (1792 + 1) & 0xff = 1. Data stored at a wrong
// offset then does not pass for the right data.
QByteArray test_image(int size) {
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i) b[i] = char((i * 7 + i / 251) & 0xff);
    return b;
}

}  // namespace

// Qt Test runs each private slot as a test. A slot ending in `_data` fills a table first, and the
// test of the same name then runs once per row. The tests build their own device and client, so
// nothing carries over from one row to the next.
class TestSmpClient : public QObject {
    Q_OBJECT

private slots:
    void echo_through_console_noise() {
        // The trailing prompt has no line end, so it runs straight into the console text ahead of
        // the next answer. The later requests in the loop depend on the decoder coping with that
        // too.
        FakeDevice device([](const Packet& p, const QCborMap& body) {
            // Console text before and after the frames does not disturb the response.
            return QByteArray("uart:~$ [00:00:02.123] <inf> main: tick\r\n") +
                   reply(p, map_of({{"r", body.value(QStringLiteral("d"))}})) + "uart:~$ ";
        });
        QVERIFY(device.ok());
        SmpClient client(device.port(), 921600, 10, 2s);
        // Constructing the client does not open the port. Until connect() there is no serial port
        // object to hand out.
        QVERIFY(!client.is_connected());
        QVERIFY(!client.serial_port());
        client.connect();
        QVERIFY(client.is_connected());
        QVERIFY(client.serial_port() && client.serial_port()->isOpen());

        for (int i = 0; i < 3; ++i) {
            const auto response = client.request(EchoRequest{"Connection test ok"});
            QVERIFY(response.is_success());
            QCOMPARE(response.value().r, QStringLiteral("Connection test ok"));
        }
        const QList<Packet> seen = device.requests();
        QCOMPARE(seen.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(seen[i].header.op, Op::Write);
            QCOMPARE(seen[i].header.version, SMP_V1);
            QCOMPARE(seen[i].header.group, group::OS);
            QCOMPARE(seen[i].header.command, command::OS_ECHO);
            // Compared with the first sequence seen, as the start value is not part of the
            // contract here. The cast lets the expected number wrap from 255 to 0.
            QCOMPARE(seen[i].header.sequence, quint8(seen[0].header.sequence + i));  // one per request
        }
        client.disconnect();
        QVERIFY(!client.is_connected());
        // After disconnect() a request fails with a port error; it does not quietly open the port
        // again.
        QVERIFY_THROWS_EXCEPTION(SmpPortError, client.request(EchoRequest{"x"}));
        client.connect();  // the same client connects again
        QCOMPARE(client.request(EchoRequest{"again"}).value().r, QStringLiteral("again"));
    }

    // The device manager builds a connection on one thread and may use it on its own.
    void used_on_another_thread_than_it_was_made() {
        // Qt reports the use of an object from the wrong thread as a warning and then carries on.
        // Turning warnings into failures keeps such a mistake from passing unnoticed.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        FakeDevice device([](const Packet& p, const QCborMap& body) {
            return reply(p, map_of({{"r", body.value(QStringLiteral("d"))}}));
        });
        SmpClient client(device.port());
        QString answer;
        // The port is opened, used and closed inside the worker, while the client itself was made
        // on the test's thread. `answer` needs no lock because it is read only after wait() has
        // seen the thread end.
        std::unique_ptr<QThread> worker(QThread::create([&] {
            client.connect();
            answer = client.request(EchoRequest{"from the worker"}).value().r;
            client.disconnect();
        }));
        worker->start();
        // The bound turns a client that hangs on a foreign thread into a failed test instead of a
        // test run that never ends.
        QVERIFY(worker->wait(20000));
        QCOMPARE(answer, QStringLiteral("from the worker"));
    }

    void error_responses_data() {
        QTest::addColumn<quint8>("version");
        QTest::addColumn<QCborMap>("map");
        QTest::addColumn<bool>("v2");
        QTest::addColumn<qint64>("rc");
        QTest::addColumn<int>("group");  // -1: none
        QTest::addColumn<QString>("rsn");
        QTest::newRow("v1 rc") << SMP_V1 << map_of({{"rc", 8}}) << false << qint64(8) << -1 << "";
        QTest::newRow("v1 rc rsn") << SMP_V1 << map_of({{"rc", 3}, {"rsn", "no such group"}}) << false << qint64(3)
                                   << -1 << "no such group";
        // Version 2 nests the error in an "err" map with its own group, where version 1 has a bare
        // "rc" at the top level. The client must fill the same error structure from both.
        QTest::newRow("v2 err") << SMP_V2 << map_of({{"err", map_of({{"group", 2}, {"rc", 5}})}}) << true << qint64(5)
                                << 2 << "";
    }
    void error_responses() {
        QFETCH(quint8, version);
        QFETCH(QCborMap, map);
        QFETCH(bool, v2);
        QFETCH(qint64, rc);
        QFETCH(int, group);
        QFETCH(QString, rsn);
        // The answer ignores what was asked and sends the row's map in the row's version. It
        // refers to the test's locals, which are declared before the device and so outlive its
        // responder.
        FakeDevice device([&](const Packet& p, const QCborMap&) { return reply(p, map, {}, {}, version); });
        SmpClient client(device.port());
        // The request must go out in the chosen version as well, which the check of the first
        // recorded header confirms.
        client.set_protocol_version(version);
        client.connect();
        const auto response = client.request(StatGroupDataRequest{"nope"});
        QCOMPARE(device.requests().first().header.version, version);
        QVERIFY(response.is_error());
        QVERIFY(!response.is_success());
        QCOMPARE(response.error().v2, v2);
        QCOMPARE(response.error().rc, rc);
        QCOMPARE(response.error().rsn, rsn);
        // The group must be absent for version 1, not 0, because 0 would be a group number like
        // any other.
        QCOMPARE(response.error().group.has_value(), group >= 0);
        if (group >= 0) QCOMPARE(int(*response.error().group), group);
        // An error response is returned, not thrown, by request(). It turns into an exception only
        // when someone asks it for its value, and the exception must carry the same details.
        try {
            response.value();
            QFAIL("value() of an error response must throw");
        } catch (const SmpErrorResponse& e) {
            QCOMPARE(e.info().rc, rc);
            QVERIFY(QString::fromUtf8(e.what()).contains(QStringLiteral("rc=%1").arg(rc)));
        }
    }

    void stale_and_unrelated_responses_are_skipped() {
        FakeDevice device([](const Packet& p, const QCborMap&) {
            const quint8 seq = p.header.sequence;
            // The three answers ahead of the right one are each wrong in one header field: the
            // sequence, the command or the op. A client that leaves one of these out of its
            // matching returns the wrong text. The cast keeps the old sequence valid at 0, where
            // it becomes 255.
            return reply(p, map_of({{"r", "stale"}}), quint8(seq - 1)) +            // an old request's answer
                   reply(p, map_of({{"r", "other cmd"}}), {}, command::OS_RESET) +  // right sequence, other command
                   encode_frames(encode_packet(Header{.version = SMP_V1,
                                                      .op = Op::ReadResponse,
                                                      .flags = 0,
                                                      .length = 0,
                                                      .group = group::OS,
                                                      .sequence = seq,
                                                      .command = 0},
                                               QCborValue(map_of({{"r", "wrong op"}})).toCbor())) +
                   reply(p, map_of({{"r", "right"}}));
        });
        SmpClient client(device.port());
        client.connect();
        QCOMPARE(client.request(EchoRequest{"hi"}).value().r, QStringLiteral("right"));
        // The leftovers of one exchange never answer the next.
        QCOMPARE(client.request(EchoRequest{"hi"}).value().r, QStringLiteral("right"));
    }

    void silent_device_times_out_within_the_timeout() {
        FakeDevice device([](const Packet&, const QCborMap&) { return QByteArray("noise, never a frame\r\n"); });
        // The 10 attempts must not apply to a plain request that gets no answer: ten waits of 500
        // ms would reach the 5000 ms limit checked below.
        SmpClient client(device.port(), 921600, 10, 500ms);
        client.connect();
        QElapsedTimer timer;
        timer.start();
        try {
            client.request(EchoRequest{"anyone?"});
            QFAIL("expected a timeout");
        } catch (const SmpTimeout& e) {
            // The wait is named in seconds, as the timeout was given.
            QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("No response from the device on ")) &&
                         QString::fromUtf8(e.what()).contains(QStringLiteral(" within 0.5 s (")),
                     e.what());
        }
        // The lower bounds in this test allow 50 ms for timer inaccuracy; without them a client
        // that gives up at once would pass.
        QVERIFY(timer.elapsed() >= 450);
        QVERIFY2(timer.elapsed() < 5000, "the timeout must end the wait");
        timer.restart();
        QVERIFY_THROWS_EXCEPTION(SmpTimeout, client.request(EchoRequest{"again"}, 200ms));  // per-call timeout
        QVERIFY(timer.elapsed() >= 150);
        QVERIFY(timer.elapsed() < 2500);
    }

    void port_that_does_not_exist() {
        SmpClient client(QStringLiteral("/dev/does-not-exist-tw"));
        try {
            client.connect();
            QFAIL("expected a port error");
        } catch (const SmpPortError& e) {
            // The message must name the port, so that a user with several devices can tell which
            // one failed.
            QVERIFY(QString::fromUtf8(e.what()).contains(QStringLiteral("/dev/does-not-exist-tw")));
        }
        QVERIFY(!client.is_connected());
    }

    void image_upload_data() {
        QTest::addColumn<qint64>("buf_size");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("limit");  // largest packet the device may see
        QTest::newRow("device buffer 512") << qint64(512) << 20000 << 512;
        // A buffer size of 0 makes the server refuse the parameters request. The upload must still
        // work, with packets of at most 256 bytes.
        QTest::newRow("no MCUmgr parameters: 256-byte MTU") << qint64(0) << 5000 << 256;
        QTest::newRow("device buffer 2048") << qint64(2048) << 30000 << 2048;
        // The whole image fits into one packet, so the first chunk is also the last one. The check
        // that chunks fill the buffer does not apply to this row, as 100 is below the limit.
        QTest::newRow("image smaller than a chunk") << qint64(1024) << 100 << 1024;
    }
    void image_upload() {
        QFETCH(qint64, buf_size);
        QFETCH(int, size);
        QFETCH(int, limit);
        // Declared before the device, as in the other tests. Locals are destroyed in reverse
        // order, so the responder has stopped before the server it calls goes away.
        UploadServer server;
        server.buf_size = buf_size;
        FakeDevice device([&](const Packet& p, const QCborMap& body) { return server.handle(p, body); });
        SmpClient client(device.port());
        client.connect();
        const QByteArray image = test_image(size);
        QList<qint64> offsets;
        client.image_upload(image, 0, [&](qint64 off) { offsets.append(off); });

        QCOMPARE(server.received, image);
        QCOMPARE(server.announced_len, qint64(size));
        // The hash announced in the first chunk covers the whole image, not just the data in that
        // chunk.
        QCOMPARE(server.first_sha, QCryptographicHash::hash(image, QCryptographicHash::Sha256));
        QVERIFY(server.largest_packet <= limit);
        // At most 15 bytes of the buffer may stay unused: with a limit of 512 the largest packet
        // must have 497 to 512 bytes. This catches a client that is correct but needlessly slow.
        if (size > limit) QVERIFY2(server.largest_packet > limit - 16, "chunks should fill the device's buffer");
        // Progress is reported once per answered chunk, and the last report is the full size.
        QCOMPARE(offsets.size(), server.chunks);
        QVERIFY(std::is_sorted(offsets.begin(), offsets.end()));
        QCOMPARE(offsets.last(), qint64(size));
        const Packet first = device.requests()[1];  // after MCUmgr parameters
        QCOMPARE(first.header.group, group::IMAGE);
        QCOMPARE(QCborValue::fromCbor(first.payload).toMap().value(QStringLiteral("image")).toInteger(), 0);
    }

    void upload_resumes_at_the_offset_the_device_reports() {
        const QByteArray image = test_image(10000);
        UploadServer server;
        server.buf_size = 512;
        // The device already holds the first 6000 bytes of this image.
        server.on_chunk = [&](const Packet& p, const QCborMap& body, int chunk) -> std::optional<QByteArray> {
            // Only the first chunk gets the special answer. From then on the server appends as
            // usual, starting from the 6000 bytes put in place below.
            if (chunk != 1) return std::nullopt;
            // A client that does not start at offset 0 gets an error, which fails the upload and
            // so the test.
            if (body.value(QStringLiteral("off")).toInteger() != 0) return reply(p, map_of({{"rc", 1}}));
            server.received = image.left(6000);
            return reply(p, map_of({{"rc", 0}, {"off", 6000}}));
        };
        FakeDevice device([&](const Packet& p, const QCborMap& body) { return server.handle(p, body); });
        SmpClient client(device.port());
        client.connect();
        QList<qint64> offsets;
        client.image_upload(image, 0, [&](qint64 off) { offsets.append(off); });
        // The first progress report is the offset from the device, not the number of bytes sent so
        // far, which would be below 512.
        QCOMPARE(offsets.first(), qint64(6000));
        QCOMPARE(offsets.last(), qint64(10000));
        QCOMPARE(server.received, image);
        // Later chunks carry offsets from 6000 on, and no image description.
        const QList<Packet> requests = device.requests();
        // Index 0 is the parameters request, 1 the first chunk and 2 the chunk after the resume.
        const QCborMap second = QCborValue::fromCbor(requests[2].payload).toMap();
        QCOMPARE(second.value(QStringLiteral("off")).toInteger(), 6000);
        QVERIFY(!second.contains(QStringLiteral("len")));
        QVERIFY(!second.contains(QStringLiteral("image")));
    }

    void upload_failures_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message_part");
        QTest::newRow("error response mid-way") << "error"
                                                << "rc=3";
        QTest::newRow("offset past the end") << "beyond"
                                             << "outside";
        QTest::newRow("silent on a chunk") << "silent"
                                           << "No response";
        QTest::newRow("never advancing") << "stuck"
                                         << "accepts no data";
    }
    void upload_failures() {
        QFETCH(QString, fault);
        QFETCH(QString, message_part);
        UploadServer server;
        server.buf_size = 256;
        server.on_chunk = [&](const Packet& p, const QCborMap& body, int chunk) -> std::optional<QByteArray> {
            // Two chunks succeed first, so the faults strike an upload that is already running and
            // not its special first chunk.
            if (chunk < 3) return std::nullopt;
            if (fault == "error") return reply(p, map_of({{"rc", 3}}));
            // Far beyond the 4000 bytes of the file. Following this offset would mean reading past
            // the end of the data.
            if (fault == "beyond") return reply(p, map_of({{"rc", 0}, {"off", 999999}}));
            if (fault == "silent") return QByteArray();
            // Answers with the chunk's own offset, a success that takes nothing. The client has to
            // notice the lack of progress or it would send this chunk for ever.
            return reply(p, map_of({{"rc", 0}, {"off", body.value(QStringLiteral("off"))}}));
        };
        FakeDevice device([&](const Packet& p, const QCborMap& body) { return server.handle(p, body); });
        SmpClient client(device.port(), 921600, 2, 1s);  // two attempts per silent chunk
        client.connect();
        try {
            client.file_upload(test_image(4000), "/ext/x.bin", 1s);
            QFAIL("expected the upload to fail");
        } catch (const SmpFailure& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(message_part), e.what());
            // The handler catches the common base class. The casts check that the concrete type
            // survives, since callers treat a refusal and a timeout differently.
            if (fault == "error") QVERIFY(dynamic_cast<const SmpErrorResponse*>(&e));
            if (fault == "silent") QVERIFY(dynamic_cast<const SmpTimeout*>(&e));
        }
        if (fault == "silent") QCOMPARE(server.chunks, 4);  // chunk 3 was sent twice in all
    }

    void lost_answer_resends_the_chunk() {
        UploadServer server;
        server.buf_size = 300;
        bool lost = false;
        server.on_chunk = [&](const Packet&, const QCborMap& body, int chunk) -> std::optional<QByteArray> {
            // The repeat arrives as chunk 3 and takes the normal path. Its offset lies before the
            // end of the stored data, so store() skips it and the answer gives the current size.
            if (chunk != 2 || lost) return std::nullopt;
            lost = true;
            server.store(body);  // the device takes the data, but its answer is lost on the line
            return QByteArray();
        };
        FakeDevice device([&](const Packet& p, const QCborMap& body) { return server.handle(p, body); });
        SmpClient client(device.port(), 921600, 3, 1s);
        client.connect();
        const QByteArray data = test_image(3000);
        client.file_upload(data, "/ext/ni.bin", 1s);
        QCOMPARE(server.received, data);
        QCOMPARE(server.name, QStringLiteral("/ext/ni.bin"));
        QCOMPARE(server.announced_len, qint64(3000));
        QList<qint64> sent;
        for (const Packet& p : device.requests())
            if (is(p, group::FS, command::FS_FILE))
                sent.append(QCborValue::fromCbor(p.payload).toMap().value(QStringLiteral("off")).toInteger());
        QCOMPARE(sent.size(), QSet<qint64>(sent.begin(), sent.end()).size() + 1);  // exactly one chunk sent twice
        // The offsets sent look like 0, a, a, b and so on: the repeat follows directly after the
        // chunk whose answer was lost.
        QCOMPARE(sent[1], sent[2]);
    }

    // A silent device is given up after the first chunk's bound, not after all attempts of the
    // first chunk's long wait; a later chunk waits the client's timeout for each attempt.
    void upload_waits_are_bounded_data() {
        QTest::addColumn<int>("silent_from");  // the first chunk that gets no answer
        QTest::addColumn<int>("sends");        // times that chunk is sent
        QTest::addColumn<double>("least_s");
        QTest::addColumn<QString>("message");  // what the timeout says, its wait in seconds
        // The chunk goes out at 0, 0.3 and 0.6 s, and the bound cuts the third wait short at 0.8
        // s. All four attempts at their full length would have taken 1.2 s.
        QTest::newRow("first chunk: 0.3-s waits, 0.8 s in all")
            << 1 << 3 << 0.8 << "Image upload: no answer to the first chunk within 0.8 s";
        QTest::newRow("later chunk: 4 attempts of 0.2 s") << 3 << 4 << 0.8 << " within 0.2 s (";
    }
    void upload_waits_are_bounded() {
        QFETCH(int, silent_from);
        QFETCH(int, sends);
        QFETCH(double, least_s);
        QFETCH(QString, message);
        UploadServer server;
        server.buf_size = 256;
        server.on_chunk = [&](const Packet&, const QCborMap&, int chunk) -> std::optional<QByteArray> {
            if (chunk < silent_from) return std::nullopt;
            return QByteArray();
        };
        FakeDevice device([&](const Packet& p, const QCborMap& body) { return server.handle(p, body); });
        SmpClient client(device.port(), 921600, 4, 200ms);
        client.set_first_chunk_bound(800ms);
        client.connect();
        // Fetches the device's buffer size before the clock starts, so that this exchange is not
        // part of the measured time.
        client.max_packet_size();
        QElapsedTimer timer;
        timer.start();
        try {
            // The 300 ms are the wait for the first chunk; the client's own 200 ms apply to the
            // chunks after it.
            client.image_upload(test_image(4000), 0, {}, 300ms);
            QFAIL("expected a timeout");
        } catch (const SmpTimeout& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(message), e.what());
        }
        QVERIFY(timer.elapsed() >= least_s * 1000 - 50);
        QVERIFY2(timer.elapsed() < least_s * 1000 + 3000, "the bound must end the wait");
        // The chunks answered before the silence, plus the sends of the silent one: 0 + 3 = 3 for
        // the first row and 2 + 4 = 6 for the second.
        QCOMPARE(server.chunks, silent_from - 1 + sends);
    }

    // After a lost answer or a reset the device no longer knows the upload: the client finds
    // out where it stands, and reports success only when the device shows it holds the upload.
    void device_that_no_longer_knows_the_upload_data() {
        QTest::addColumn<bool>("image");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("slot1");  // "ours", "ours in slot 0", "other" or "" (no slot-1 entry)
        QTest::addColumn<bool>("completes");
        QTest::addColumn<int>("starts");
        QTest::addColumn<int>("state_reads");
        // The answer with the final offset settles the matter, so the client neither starts again
        // nor reads the image state.
        QTest::newRow("image: the repeated last chunk gets the final offset") << true << "final offset"
                                                                              << "" << true << 1 << 0;
        // The refusal alone could mean success or loss. The client reads the image state once,
        // finds the image's hash in slot 1 and is done without a second run.
        QTest::newRow("image: rc 3 to the repeated last chunk, slot 1 holds the image") << true << "done"
                                                                                        << "ours" << true << 1 << 1;
        // Another hash in slot 1 proves nothing about this upload, so the client sends it all
        // again. The second run's last answer is not lost, and it completes.
        QTest::newRow("image: rc 3 to the repeated last chunk, slot 1 holds another image")
            << true << "done"
            << "other" << true << 2 << 1;
        // The right hash does not count when its entry names slot 0: that the image is listed
        // there does not show that this upload reached slot 1.
        QTest::newRow("image: rc 3 to the repeated last chunk, the image listed in slot 0 only")
            << true << "done"
            << "ours in slot 0" << true << 2 << 1;
        // Both runs end in a refusal and no slot holds the image. The client stops after the
        // second run, with one state read for each.
        QTest::newRow("image: rc 3 to the last chunk every time") << true << "last refused"
                                                                  << "" << false << 2 << 2;
        // A refusal before the last chunk cannot mean that the upload is complete, so the client
        // starts again without reading the image state.
        QTest::newRow("image: a reset mid-way") << true << "forgets once"
                                                << "" << true << 2 << 0;
        QTest::newRow("image: a reset in each run") << true << "forgets twice"
                                                    << "" << false << 2 << 0;
        // A file has no slot to look at. The client cannot learn whether the device has it, and
        // sends it a second time.
        QTest::newRow("file: rc 3 to the repeated last chunk") << false << "done"
                                                               << "" << true << 2 << 0;
        QTest::newRow("file: a reset mid-way") << false << "forgets once"
                                               << "" << true << 2 << 0;
        QTest::newRow("file: a reset in each run") << false << "forgets twice"
                                                   << "" << false << 2 << 0;
    }
    void device_that_no_longer_knows_the_upload() {
        QFETCH(bool, image);
        QFETCH(QString, fault);
        QFETCH(QString, slot1);
        QFETCH(bool, completes);
        QFETCH(int, starts);
        QFETCH(int, state_reads);
        const QByteArray data = test_image(3000);
        ForgetfulDevice server;
        server.fault = fault;
        server.total = data.size();
        // The fake lists the SHA-256 of the uploaded bytes as the slot's hash, the same value the
        // client can compute for comparison.
        if (slot1.startsWith("ours")) server.slot1_hash = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
        if (slot1 == "ours in slot 0") server.slot1_slot = 0;
        if (slot1 == "other") server.slot1_hash = QByteArray(32, '\x11');
        FakeDevice device([&](const Packet& p, const QCborMap& body) { return server.handle(p, body); });
        SmpClient client(device.port(), 921600, 3, 300ms);
        client.connect();
        QList<qint64> offsets;
        auto upload = [&] {
            if (image)
                client.image_upload(
                    data, 0, [&](qint64 off) { offsets.append(off); }, 300ms);
            else client.file_upload(data, "/ext/ni.bin", 300ms, [&](qint64 off) { offsets.append(off); });
        };
        if (completes) {
            upload();
            // Only the last report is compared, because a second run may bring the offsets back
            // down before they reach the end.
            QCOMPARE(offsets.last(), qint64(data.size()));
        } else {
            try {
                upload();
                QFAIL("a device that never shows the whole upload must fail it");
            } catch (const SmpErrorResponse& e) {
                // The device's own error must reach the caller, not a timeout or some general
                // failure.
                QCOMPARE(e.info().rc, 3);
            }
            // Progress must never have shown the full size for an upload that failed.
            QVERIFY(offsets.isEmpty() || offsets.last() < data.size());
        }
        QCOMPARE(server.starts, starts);
        QCOMPARE(server.state_reads, state_reads);
    }

    // With room for several requests the device gets up to min(buf_count - 1, 3) chunks before
    // it answers any: this one answers only when it holds that many (or the last chunk).
    void chunks_in_flight_data() {
        QTest::addColumn<int>("buf_count");
        QTest::addColumn<int>("window");
        QTest::newRow("no parameters") << 0 << 1;
        QTest::newRow("one buffer") << 1 << 1;
        // One buffer is left out of the count, so two buffers give min(2 - 1, 3) = 1, no more than
        // a single buffer does.
        QTest::newRow("two buffers") << 2 << 1;
        QTest::newRow("three buffers") << 3 << 2;
        // min(8 - 1, 3) = 3: the window does not grow with larger buffer counts.
        QTest::newRow("eight buffers") << 8 << 3;
    }
    void chunks_in_flight() {
        QFETCH(int, buf_count);
        QFETCH(int, window);
        const QByteArray data = test_image(6000);
        QByteArray held;
        int pending = 0;
        QList<int> answered_together;
        UploadServer server;
        server.buf_size = buf_count > 0 ? 256 : 0;
        server.buf_count = buf_count;
        // The hook stores and answers every chunk itself. It holds back finished answers until
        // `window` of them have gathered and then releases them together, so the upload only flows
        // if the client really sends that many without waiting.
        server.on_chunk = [&](const Packet& p, const QCborMap& body, int chunk) -> std::optional<QByteArray> {
            server.store(body);
            const QByteArray answer = reply(p, map_of({{"off", qint64(server.received.size())}}));
            if (chunk == 1) return answer;  // the first chunk is answered alone
            held += answer;
            // The last chunk releases whatever is held; otherwise a final group smaller than the
            // window would never be answered.
            if (++pending < window && server.received.size() < data.size()) return QByteArray();
            answered_together.append(pending);
            pending = 0;
            // Hands out the held answers and leaves the store empty for the next group in one
            // step.
            return std::exchange(held, {});
        };
        FakeDevice device([&](const Packet& p, const QCborMap& body) { return server.handle(p, body); });
        SmpClient client(device.port(), 921600, 3, 2s);
        client.connect();
        QCOMPARE(client.chunks_in_flight(), window);
        QList<qint64> offsets;
        QElapsedTimer timer;
        timer.start();
        client.image_upload(data, 0, [&](qint64 off) { offsets.append(off); });
        // The limit lies below the client's 2 s timeout, so even a single wait for a held answer
        // fails the test.
        QVERIFY2(timer.elapsed() < 1500, "a client with fewer chunks in flight waits for answers that never come");
        QCOMPARE(server.received, data);
        QCOMPARE(offsets.last(), qint64(data.size()));
        QVERIFY(std::is_sorted(offsets.begin(), offsets.end()));
        answered_together.removeLast();  // the last answers may be fewer
        for (const int n : answered_together) QCOMPARE(n, window);
        // Progress is reported once per chunk sent, although the answers arrive in groups.
        QCOMPARE(server.chunks, int(offsets.size()));  // no chunk sent twice
    }

    // With several in flight: an unexpected offset or an error drops back to one at a time from
    // the device's offset; a lost answer is made good by the next one, without a wait.
    void chunks_in_flight_fall_back_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("falls_back");
        // The chunks behind the lost one do not fit the end of the stored data, so each of their
        // answers repeats the old offset. From that the client learns that one is missing.
        QTest::newRow("a chunk lost on the line: unexpected offset") << "lost" << true;
        // The data did arrive, so the answer to the next chunk gives an offset that covers both,
        // and the missing answer need not be waited for.
        QTest::newRow("an answer lost: the next one acknowledges both") << "silent" << false;
        QTest::newRow("a busy device refuses a chunk") << "busy" << true;
    }
    void chunks_in_flight_fall_back() {
        QFETCH(QString, fault);
        QFETCH(bool, falls_back);
        const QByteArray data = test_image(8000);
        bool faulted = false;
        qint64 fault_at = -1;
        UploadServer server;
        server.buf_size = 256;
        server.buf_count = 4;
        server.on_chunk = [&](const Packet& p, const QCborMap& body, int chunk) -> std::optional<QByteArray> {
            // Chunk 5 falls in the middle of the pipeline: the first is answered alone, then up to
            // min(4 - 1, 3) = 3 are on their way at a time.
            if (chunk != 5 || faulted) return std::nullopt;
            faulted = true;
            fault_at = body.value(QStringLiteral("off")).toInteger();
            if (fault == "lost") return QByteArray();  // never arrived: later chunks get the old offset
            if (fault == "silent") {
                server.store(body);
                return QByteArray();
            }
            return reply(p, map_of({{"rc", 6}}));  // MGMT_ERR_EBUSY, the chunk not taken
        };
        FakeDevice device([&](const Packet& p, const QCborMap& body) { return server.handle(p, body); });
        SmpClient client(device.port(), 921600, 3, 500ms);
        client.connect();
        LogCapture log;
        if (fault == "busy") {
            QVERIFY_THROWS_EXCEPTION(SmpErrorResponse, client.file_upload(data, "/ext/x.bin", 500ms));
            return;
        }
        QElapsedTimer timer;
        timer.start();
        client.file_upload(data, "/ext/x.bin", 500ms);
        QCOMPARE(server.received, data);
        // The data arrives in full either way, so the debug log is what shows whether the client
        // changed its way of sending.
        QCOMPARE(!log.matching("DEBUG", TRANSPORT_LOG_CHANNEL).filter("one chunk at a time").isEmpty(), falls_back);
        // The limit is below the 500 ms timeout, so a client that waits it out once already fails.
        if (!falls_back) QVERIFY2(timer.elapsed() < 400, "the lost answer cost a wait");
    }

    // Damaged answers are sent again at once and named as such when they never stop.
    void damaged_answers_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("named");
        QTest::newRow("bad CRC") << "crc"
                                 << "CRC mismatch";
        QTest::newRow("header length") << "header"
                                       << "a header length";
        QTest::newRow("another request's answer") << "other"
                                                  << "an answer for another request";
        QTest::newRow("a request's op") << "request op"
                                        << "a request's op";
    }
    void damaged_answers() {
        QFETCH(QString, damage);
        QFETCH(QString, named);
        // Two damaged answers and then a good one stay within the client's four attempts.
        int damaged_left = 2;
        bool always = false;
        auto damaged = [&](const Packet& p, const QCborMap& map) {
            Header h = p.header;
            h.op = response_op(p.header.op);
            QByteArray packet = encode_packet(h, QCborValue(map).toCbor());
            if (damage == "other") {
                // The packet is intact and its CRC correct, but its command is not the one that
                // was asked for.
                h.command = quint8(h.command + 1);
                packet = encode_packet(h, QCborValue(map).toCbor());
            }
            // Byte 3 is the low byte of the length in the SMP header. It now announces one payload
            // byte too many or wraps round; either way it no longer fits the payload.
            if (damage == "header") packet[3] = char(packet[3] + 1);
            if (damage == "request op") {
                h.op = p.header.op;
                packet = encode_packet(h, QCborValue(map).toCbor());
            }
            // The frames are made after the header was altered, so their CRC matches the altered
            // packet. Only the "crc" case fails that check; the others must be caught by looking
            // at the header.
            const QByteArray frames = encode_frames(packet);
            return damage == "crc" ? with_bad_crc(frames) : frames;
        };
        FakeDevice device([&](const Packet& p, const QCborMap& body) -> QByteArray {
            const QCborMap answer = is(p, group::OS, command::OS_MCUMGR_PARAMS)
                                        ? map_of({{"buf_size", 256}, {"buf_count", 1}})
                                        : map_of({{"images", QCborArray{}}});
            if (is(p, group::IMAGE, command::IMAGE_UPLOAD)) {
                const qint64 off = body.value(QStringLiteral("off")).toInteger();
                const QByteArray data = body.value(QStringLiteral("data")).toByteArray();
                const QCborMap next = map_of({{"off", off + data.size()}});
                // The offset is tested before the counter, so the answer to the first chunk is
                // intact and uses up none of the damaged ones, unless `always` is set.
                if (always || (off > 0 && damaged_left-- > 0)) return damaged(p, next);
                return reply(p, next);
            }
            // The counter drops with every answer that passes here, also below zero. Starting at
            // 2, the first two are damaged and the third is good.
            if (always || damaged_left-- > 0) return damaged(p, answer);
            return reply(p, answer);
        });
        SmpClient client(device.port(), 921600, 4, 2s);
        client.connect();
        LogCapture log;
        QElapsedTimer timer;
        timer.start();
        client.request(ImageStateReadRequest{});  // two damaged answers, the third one good
        // The counter has fallen below zero by now and must be set again before it can damage
        // further answers.
        damaged_left = 2;
        client.image_upload(test_image(2000), 0, {}, 2s);
        // Less than the 2 s timeout, so each damaged answer must have led to a new attempt right
        // away.
        QVERIFY2(timer.elapsed() < 1500, "a damaged answer must not wait for the timeout");
        QVERIFY(!log.matching("WARNING", TRANSPORT_LOG_CHANNEL).filter("sending again").isEmpty());
        always = true;
        try {
            // Every answer damaged: the last attempt still waits its timeout for a good one.
            client.request(ImageStateReadRequest{}, 300ms);
            QFAIL("expected damaged answers");
        } catch (const SmpDamagedResponse& e) {
            // The message names the kind of damage, which tells a noisy line (CRC) from a device
            // that answers with the wrong packets.
            QVERIFY2(QString::fromUtf8(e.what()).contains("the device's answers were damaged (" + named), e.what());
        }
    }

    // A device that sends every answer twice, one copy damaged: every request got an intact
    // answer, so nothing is sent again and nothing fails, whichever copy comes first, with one
    // chunk in flight or several. The last chunk's damaged copy is not charged to the next upload.
    void answers_sent_twice_one_copy_damaged_data() {
        QTest::addColumn<bool>("damaged_first");
        QTest::addColumn<int>("buf_count");
        QTest::newRow("damaged copy first, one chunk in flight") << true << 1;
        QTest::newRow("damaged copy last, one chunk in flight") << false << 1;
        QTest::newRow("damaged copy first, three in flight") << true << 4;
        QTest::newRow("damaged copy last, three in flight") << false << 4;
    }
    void answers_sent_twice_one_copy_damaged() {
        QFETCH(bool, damaged_first);
        QFETCH(int, buf_count);
        UploadServer server;
        server.buf_size = 512;
        server.buf_count = buf_count;
        FakeDevice device([&](const Packet& p, const QCborMap& body) {
            const QByteArray intact = server.handle(p, body);
            // The request is handled once and its answer doubled, so the server's chunk count and
            // data are those of a device that answers once.
            return damaged_first ? with_bad_crc(intact) + intact : intact + with_bad_crc(intact);
        });
        SmpClient client(device.port(), 921600, 3, 1s);
        client.connect();
        const QByteArray data = test_image(8000);
        QVERIFY_THROWS_NO_EXCEPTION(client.image_upload(data, 0, {}, 1s));
        QCOMPARE(server.received, data);
        // The second upload uses the same client at once. A damaged copy left from the end of the
        // image upload may still be waiting to be read and must not count against the first file
        // chunk.
        QVERIFY_THROWS_NO_EXCEPTION(client.file_upload(data, "/ext/ni.bin", 1s));
        QCOMPARE(server.received, data);
        for (const auto& [g, c] :
             {std::pair(group::IMAGE, command::IMAGE_UPLOAD), std::pair(group::FS, command::FS_FILE)}) {
            const QList<qint64> sent = chunk_offsets(device.requests(), g, c);
            // Without this check, two empty lists would pass the comparison below.
            QVERIFY(!sent.isEmpty());
            QCOMPARE(QSet<qint64>(sent.begin(), sent.end()).size(), sent.size());  // no chunk sent twice
        }
    }

    // A damaged answer to a write never brings the request again: the device may already have
    // reset or run the command. A read is asked again.
    void damaged_answer_to_a_write_is_not_repeated_data() {
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("sends");
        QTest::newRow("reset") << "reset" << 1;
        QTest::newRow("shell command") << "shell" << 1;
        QTest::newRow("image confirm") << "confirm" << 1;
        // A read changes nothing on the device, so it is sent for all three attempts allowed by
        // the client.
        QTest::newRow("image state read") << "state" << 3;
    }
    void damaged_answer_to_a_write_is_not_repeated() {
        QFETCH(QString, request);
        QFETCH(int, sends);
        // Every answer is damaged, so no request here can succeed. What differs is how often it is
        // sent before the error.
        FakeDevice device([](const Packet& p, const QCborMap&) { return with_bad_crc(reply(p, QCborMap{})); });
        SmpClient client(device.port(), 921600, 3, 300ms);
        client.connect();
        const auto send = [&] {
            if (request == "reset") client.request(ResetRequest{});
            if (request == "shell") client.request(ShellExecRequest{{"network info /ext/ni.bin"}});
            if (request == "confirm") client.request(ImageStateWriteRequest{QByteArray(32, 'h'), true});
            if (request == "state") client.request(ImageStateReadRequest{});
        };
        QVERIFY_THROWS_EXCEPTION(SmpDamagedResponse, send());
        // The device records a request before it answers, so this counts what was really sent,
        // whatever became of the answers.
        QCOMPARE(int(device.requests().size()), sends);
    }

    // An answer may not acknowledge data sent after the request it answers (the device answers
    // in order); the first answer's resume may go anywhere. With several chunks in flight the
    // data sent later must not make room for it.
    void acknowledgement_beyond_what_was_sent_data() {
        QTest::addColumn<int>("buf_count");
        QTest::addColumn<int>("chunk");  // the chunk answered 1000 bytes past its end
        QTest::newRow("one chunk in flight") << 1 << 3;
        // Chunks 3 and 4 may already be under way, and 1000 bytes past the end of chunk 2 lie
        // within their data. Comparing with all data sent would accept this offset; the client has
        // to compare with the end of the chunk that was answered.
        QTest::newRow("three in flight, the first of them") << 4 << 2;
        QTest::newRow("three in flight, a later one") << 4 << 4;
    }
    void acknowledgement_beyond_what_was_sent() {
        QFETCH(int, buf_count);
        QFETCH(int, chunk);
        UploadServer server;
        server.buf_size = 1024;
        server.buf_count = buf_count;
        server.on_chunk = [&](const Packet& p, const QCborMap& body, int n) -> std::optional<QByteArray> {
            if (n != chunk) return std::nullopt;
            // Stored first, so the received size is the end of this very chunk and the answer is
            // exactly 1000 bytes beyond it.
            server.store(body);
            return reply(p, map_of({{"off", qint64(server.received.size() + 1000)}}));
        };
        FakeDevice device([&](const Packet& p, const QCborMap& body) { return server.handle(p, body); });
        SmpClient client(device.port(), 921600, 3, 1s);
        client.connect();
        const QByteArray data = test_image(12000);
        QList<qint64> offsets;
        try {
            client.image_upload(
                data, 0, [&](qint64 off) { offsets.append(off); }, 1s);
            QFAIL("expected a protocol error");
        } catch (const SmpProtocolError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains("beyond the"), e.what());
        }
        // The offset that was rejected must not have been passed on as progress up to the end.
        QVERIFY(offsets.isEmpty() || offsets.last() < data.size());
    }

    // A device that stops answering while three chunks are in flight: the upload drops back to
    // one chunk at a time and its waits are bounded (one for the chunks in flight, then one per
    // attempt of the oldest unanswered chunk). A device that answers again gets the rest one
    // chunk at a time: each chunk only after the answer to the one before.
    void device_that_stops_answering_mid_pipeline_data() {
        QTest::addColumn<bool>("answers_again");
        QTest::newRow("silent for good") << false;
        QTest::newRow("answers again after the chunks in flight") << true;
    }
    void device_that_stops_answering_mid_pipeline() {
        QFETCH(bool, answers_again);
        constexpr int RETRIES = 3;
        constexpr int SILENT_FROM = 5;  // the first chunk, then 2 to 4 together: 5 to 7 are in flight
        constexpr int IN_FLIGHT = 3;
        // Ends a client that never drops back (it would go round for ever): an error, not silence.
        constexpr int GIVE_UP_AFTER = 30;
        QList<qint64> sent;      // the offsets of the chunks from SILENT_FROM on
        QList<qint64> answered;  // the offset answered to each of them; -1: no answer
        UploadServer server;
        server.buf_size = 256;
        server.buf_count = 4;
        server.on_chunk = [&](const Packet& p, const QCborMap& body, int chunk) -> std::optional<QByteArray> {
            if (chunk < SILENT_FROM) return std::nullopt;
            sent.append(body.value(QStringLiteral("off")).toInteger());
            // More sends than any correct run needs. The refusal ends the upload with an error
            // whose text becomes `outcome` and fails the comparison below.
            if (sent.size() > GIVE_UP_AFTER) return reply(p, map_of({{"rc", 6}}));
            server.store(body);  // the device takes the data; its answers are lost
            // The first three chunks go unanswered in both rows. After that the device either
            // stays silent or answers each chunk it gets.
            if (!answers_again || sent.size() <= IN_FLIGHT) {
                answered.append(-1);
                return QByteArray();
            }
            answered.append(server.received.size());
            return reply(p, map_of({{"off", qint64(server.received.size())}}));
        };
        FakeDevice device([&](const Packet& p, const QCborMap& body) { return server.handle(p, body); });
        SmpClient client(device.port(), 921600, RETRIES, 200ms);
        client.connect();
        QCOMPARE(client.chunks_in_flight(), IN_FLIGHT);
        const QByteArray data = test_image(6000);
        QString outcome = "completed";
        try {
            client.file_upload(data, "/ext/x.bin", 200ms);
        } catch (const SmpTimeout&) {
            // Caught before the general handler, which would also match a timeout but record its
            // message instead of this fixed word.
            outcome = "no answer";
        } catch (const std::exception& e) {
            outcome = QString::fromUtf8(e.what());
        }
        QCOMPARE(outcome, answers_again ? "completed" : "no answer");
        QVERIFY(sent.size() > IN_FLIGHT);
        QVERIFY(std::is_sorted(sent.begin(), sent.begin() + IN_FLIGHT));
        // The device has stored all three chunks, but without an answer the client cannot know
        // that. It has to go back to the oldest one.
        QCOMPARE(sent[IN_FLIGHT], sent[0]);  // sent again from the oldest unanswered chunk
        if (answers_again) {
            QCOMPARE(server.received, data);
            // With chunks of n bytes from offset a, the repeat of a is answered with a + 3n, as
            // the device kept all three. The next chunk must start there and not at a + n.
            for (qsizetype i = IN_FLIGHT + 1; i < sent.size(); ++i) QCOMPARE(sent[i], answered[i - 1]);
        } else {
            // After the three in flight, the oldest chunk is sent once per attempt and nothing
            // else follows: six sends in all.
            QCOMPARE(sent.mid(IN_FLIGHT), QList<qint64>(RETRIES, sent[0]));
        }
    }

    // A buffer too small for any chunk is named as the device gave it.
    void buffer_too_small_for_a_chunk_data() {
        QTest::addColumn<qint64>("buf_size");
        QTest::newRow("-1") << qint64(-1);
        // The SMP header takes 8 of the 30 bytes. The path and the keys "name", "off" and "data"
        // need 25 bytes in CBOR, more than the 22 that are left, before any data is added.
        QTest::newRow("30 bytes") << qint64(30);
    }
    void buffer_too_small_for_a_chunk() {
        QFETCH(qint64, buf_size);
        UploadServer server;
        server.buf_size = buf_size;
        FakeDevice device([&](const Packet& p, const QCborMap& body) { return server.handle(p, body); });
        SmpClient client(device.port(), 921600, 3, 1s);
        client.connect();
        try {
            client.file_upload(test_image(1000), "/ext/x.bin", 1s);
            QFAIL("expected the upload to fail");
        } catch (const SmpFailure& e) {
            const QString what = QString::fromUtf8(e.what());
            // The value is quoted unchanged, even -1, so the message points to what the device
            // reported and not to a size the client derived from it.
            QVERIFY2(what.contains(QStringLiteral("buffer size %1 is too small").arg(buf_size)), e.what());
        }
        // The client must find this out before sending; no chunk may reach the device.
        QCOMPARE(server.chunks, 0);
    }

    void file_upload_chunks_carry_the_path() {
        UploadServer server;
        server.buf_size = 1024;
        FakeDevice device([&](const Packet& p, const QCborMap& body) { return server.handle(p, body); });
        SmpClient client(device.port());
        client.connect();
        const QByteArray data = test_image(5000);
        QList<qint64> offsets;
        client.file_upload(data, "/ext/mfw.cbor", 5s, [&](qint64 off) { offsets.append(off); });
        QCOMPARE(server.received, data);
        QCOMPARE(offsets.last(), qint64(5000));
        for (const Packet& p : device.requests()) {
            if (!is(p, group::FS, command::FS_FILE)) continue;
            const QCborMap body = QCborValue::fromCbor(p.payload).toMap();
            QCOMPARE(body.value(QStringLiteral("name")).toString(), QStringLiteral("/ext/mfw.cbor"));
            // The length belongs to the chunk at offset 0 and to no other, whereas the path
            // checked above is in all of them.
            QCOMPARE(body.contains(QStringLiteral("len")), body.value(QStringLiteral("off")).toInteger() == 0);
        }
        // Buffer size is asked once per connection.
        client.file_upload(data, "/ext/mfw.cbor", 5s);
        int params = 0;
        // Counts over both uploads, since the device's list runs from the start of the connection.
        for (const Packet& p : device.requests()) params += is(p, group::OS, command::OS_MCUMGR_PARAMS);
        QCOMPARE(params, 1);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestSmpClient)
#include "test_smp_client.moc"
