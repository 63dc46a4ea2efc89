// The SMP client and the serial shell against the virtual tracker (trailwren-sim) on a pty.

#include "device/link/serial_shell.h"
#include "smp/client.h"
#include "smp/mcuboot_image.h"
#include "support/log_capture.h"
#include "support/sim_process.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QtTest>

using namespace std::chrono_literals;

using namespace smp;

namespace {

// Yields an empty array when the file can't be opened, so a missing fixture shows up only in the
// checks of the test that uses it. TW_FIXTURES_DIR must be a string literal, as it is joined to
// the path at compile time.
QByteArray fixture(const QString& name) {
    QFile f(QStringLiteral(TW_FIXTURES_DIR "/images/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The low byte of i * 31 + 7 repeats every 256 bytes, so the XOR with i >> 8 sets the blocks
// apart: b[0] is 7 while b[256] is 7 ^ 1 = 6. A chunk that lands at the wrong offset therefore
// changes the hash of the data.
QByteArray pattern(int size) {
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i) b[i] = char((i * 31 + 7) ^ (i >> 8));
    return b;
}

}  // namespace

// Each test runs against its own simulator, held in _sim. Clients are locals of the test, so they
// are destroyed before cleanup() drops the process whose port they use.
class TestSmpSim : public QObject {
    Q_OBJECT

    std::unique_ptr<SimProcess> _sim;

    // Starts a simulator and returns a connected client on its port.
    std::unique_ptr<SmpClient> start(const QJsonObject& scenario = {}) {
        _sim = std::make_unique<SimProcess>();
        // QVERIFY can't be used here, because it expands to a plain return and this function
        // returns a value. A failed start gives a null client instead, which callers must check
        // before use.
        if (!_sim->start(scenario)) {
            qWarning("simulator did not start: %s", qPrintable(_sim->error()));
            return nullptr;
        }
        auto client = std::make_unique<SmpClient>(_sim->port(), DEFAULT_BAUD, 10, 5s);
        client->connect();
        return client;
    }

private slots:
    // Qt Test calls this after every test function, including one that a failed check left early.
    void cleanup() { _sim.reset(); }

    void echo_and_image_list() {
        auto client = start();
        QVERIFY(client);
        QCOMPARE(client->request(EchoRequest{"Connection test ok"}).value().r, QStringLiteral("Connection test ok"));
        const auto state = client->request(ImageStateReadRequest{});
        QVERIFY2(state.is_success(), qPrintable(state.to_string()));
        // Must come before first(), which may not be called on an empty list.
        QVERIFY(!state.value().images.isEmpty());
        const ImageSlotState& running = state.value().images.first();
        QCOMPARE(running.slot, 0);
        QCOMPARE(running.hash.size(), 32);
        QVERIFY(!running.version.isEmpty());
        QVERIFY(running.active);
    }

    void upload_200k_image_lands_with_its_hash() {
        auto client = start();
        QVERIFY(client);
        const QByteArray bytes = fixture("app_200k_1.2.3+45.bin");
        const McubootImage image = McubootImage::from_bytes(bytes);
        QList<qint64> offsets;
        client->image_upload(bytes, 0, [&](qint64 off) { offsets.append(off); });
        // 100 chunks of 1024 bytes carry at most 102400 bytes, so a larger image has to report
        // more than 100 offsets. The check also guarantees that last() below has an element.
        QVERIFY(offsets.size() > 100);  // many chunks of at most the device's 1024-byte buffer
        // Equal neighbours pass; only an offset that steps back fails.
        QVERIFY(std::is_sorted(offsets.begin(), offsets.end()));
        QCOMPARE(offsets.last(), qint64(bytes.size()));

        const auto state = client->request(ImageStateReadRequest{});
        bool in_slot_1 = false;
        // The slots may come in any order, but one and the same entry has to match slot, hash and
        // version. The prefix match leaves open how the build number after 1.2.3 is written.
        for (const ImageSlotState& s : state.value().images)
            in_slot_1 |= s.slot == 1 && s.hash == image.sha256() && s.version.startsWith(QStringLiteral("1.2.3"));
        QVERIFY2(in_slot_1, qPrintable(state.to_string()));

        const auto confirmed = client->request(ImageStateWriteRequest{image.sha256(), true});
        QVERIFY2(confirmed.is_success(), qPrintable(confirmed.to_string()));
        bool marked = false;
        // Either flag counts as marked, so the test doesn't depend on which of the two the device
        // sets for a confirmed image it is not yet running.
        for (const ImageSlotState& s : confirmed.value().images)
            marked |= s.hash == image.sha256() && (s.pending || s.confirmed);
        QVERIFY(marked);
    }

    void upload_with_the_fallback_packet_size() {
        auto client = start(QJsonObject{{"mcumgr_params", false}});
        QVERIFY(client);
        // Checked before the upload, so that the upload is known to run with the fallback size.
        QCOMPARE(client->max_packet_size(), DEFAULT_MAX_PACKET);
        const QByteArray bytes = fixture("app_1.2.3+45.bin");
        client->image_upload(bytes);
        const auto state = client->request(ImageStateReadRequest{});
        bool landed = false;
        for (const ImageSlotState& s : state.value().images)
            landed |= s.slot == 1 && s.hash == McubootImage::from_bytes(bytes).sha256();
        QVERIFY(landed);
    }

    void file_upload_then_program_it() {
        auto client = start();
        QVERIFY(client);
        const QByteArray data = pattern(7000);
        QList<qint64> offsets;
        client->file_upload(data, "/ext/ni.bin", 5s, [&](qint64 off) { offsets.append(off); });
        QCOMPARE(offsets.last(), qint64(data.size()));

        // Gets 10s rather than the 5s that start() gives the client.
        const auto programmed = client->request(ShellExecRequest{{"network info /ext/ni.bin"}}, 10s);
        QVERIFY2(programmed.is_success(), qPrintable(programmed.to_string()));
        // Comparing with an optional holding 0 also fails when the response has no ret at all.
        QCOMPARE(programmed.value().ret, std::optional<qint64>(0));
        QVERIFY(programmed.value().o.contains(QStringLiteral("Programmed successfully")));
        // The device now reports the hash of exactly the bytes uploaded.
        const auto version = client->request(ShellExecRequest{{"network version"}});
        const QString hash = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
        QVERIFY2(version.value().o.contains(hash), qPrintable(version.value().o));
    }

    void statistics_in_the_devices_order() {
        auto client = start(QJsonObject{
            {"user",
             QJsonObject{{"stats", QJsonObject{{"tw_test", QJsonArray{QJsonArray{"zeta", 3}, QJsonArray{"alpha", -1},
                                                                      QJsonArray{"mid", 70000}}}}}}}});
        QVERIFY(client);
        const auto stats = client->request(StatGroupDataRequest{"tw_test"});
        QVERIFY2(stats.is_success(), qPrintable(stats.to_string()));
        QCOMPARE(stats.value().fields, (QList<QPair<QString, qint64>>{{"zeta", 3}, {"alpha", -1}, {"mid", 70000}}));
    }

    void error_responses_v1_and_v2() {
        auto client = start();
        QVERIFY(client);
        const auto v1 = client->request(StatGroupDataRequest{"no_such_group"});
        QVERIFY(v1.is_error());
        QVERIFY(!v1.error().v2);
        QVERIFY(v1.error().rc != 0);

        // Affects the requests that follow on the same connection, so the same failing query can
        // be compared in both forms.
        client->set_protocol_version(SMP_V2);
        const auto v2 = client->request(StatGroupDataRequest{"no_such_group"});
        QVERIFY(v2.is_error());
        QVERIFY(v2.error().v2);
        QCOMPARE(v2.error().group, std::optional<quint16>(group::STAT));
        QCOMPARE(v2.error().rc, v1.error().rc);
    }

    void shell_exec_and_the_serial_shell() {
        auto client = start(QJsonObject{{"network_info", "abcdef0123,7"}});
        QVERIFY(client);
        const auto exec = client->request(ShellExecRequest{{"network version"}});
        QCOMPARE(exec.value().ret, std::optional<qint64>(0));
        QVERIFY(exec.value().o.contains(QStringLiteral("abcdef0123,7")));

        // The plain shell on the same open port: the value on the answer's second line.
        SerialShell shell(client->serial_port());
        const QString text = shell.command_and_response(QStringLiteral("network version"), 1s);
        const QStringList lines = text.split(QRegularExpression(QStringLiteral("\r?\n")));
        // Guards the access to lines[1].
        QVERIFY2(lines.size() >= 2, qPrintable(text));
        QCOMPARE(lines[1].trimmed(), QStringLiteral("abcdef0123,7"));
        // SMP still works after the shell's exchange.
        QCOMPARE(client->request(EchoRequest{"after"}).value().r, QStringLiteral("after"));
    }

    void upload_through_a_noisy_line() {
        // Every 4th response has a broken CRC and console garbage comes between frames: the
        // damaged answers are told apart from silence, and the image still lands whole.
        auto client =
            start(QJsonObject{{"faults", QJsonObject{{"corrupt_crc_every", 4}, {"garbage", "\x06 junk \x04\r\n"}}}});
        QVERIFY(client);
        // A second client with a 500ms timeout replaces the one from start(), whose 5s would make
        // each damaged answer costly.
        SmpClient noisy(_sim->port(), DEFAULT_BAUD, 5, 500ms);
        // Released before noisy connects, so that two clients don't compete for the bytes of one
        // port.
        client.reset();
        noisy.connect();
        LogCapture log;
        const QByteArray bytes = fixture("app_1.2.3+45.bin");
        noisy.image_upload(bytes, 0, {}, 500ms);
        const QStringList warnings = log.lines().filter(QRegularExpression("^WARNING:"));
        // Without this, the test could pass on a line where no fault ever occurred.
        QVERIFY2(!warnings.filter(QStringLiteral("CRC mismatch")).isEmpty(), "the line should have been noisy");
        std::optional<Response<ImageStateResponse>> state;
        for (int attempt = 0; attempt < 5 && !state; ++attempt) {  // a state read may be the 4th answer too
            try {
                // When request() throws, emplace() is never reached and state stays empty, so the
                // loop tries again. Exceptions other than SmpTimeout end the test.
                state.emplace(noisy.request(ImageStateReadRequest{}));
            } catch (const SmpTimeout&) {}
        }
        QVERIFY(state);
        bool landed = false;
        for (const ImageSlotState& s : state->value().images)
            landed |= s.slot == 1 && s.hash == McubootImage::from_bytes(bytes).sha256();
        QVERIFY(landed);
    }

    void silent_device_times_out() {
        // Set up without start(), which would fix the client's timeout at 5s.
        _sim = std::make_unique<SimProcess>();
        QVERIFY2(_sim->start(QJsonObject{{"faults", QJsonObject{{"silent", true}}}}), qPrintable(_sim->error()));
        SmpClient client(_sim->port(), DEFAULT_BAUD, 10, 500ms);
        client.connect();
        QElapsedTimer timer;
        timer.start();
        QVERIFY_THROWS_EXCEPTION(SmpTimeout, client.request(EchoRequest{"hello?"}));
        // Ten times the 500ms timeout, which leaves room for a slow machine. It is measured after
        // the call returns, so it does not cut short a request that hangs.
        QVERIFY(timer.elapsed() < 5000);
    }
};

// The guiless main needs no display. The .moc include below is required because the Q_OBJECT class
// is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSmpSim)
#include "test_smp_sim.moc"
