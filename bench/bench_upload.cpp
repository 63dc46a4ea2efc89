// Upload throughput through the virtual tracker on a modelled line (921600 baud, an FTDI latency
// timer of 16 ms), for small, default and large device SMP buffers: once as the port comes, once
// with the low latency request (LowLatencyPort, 1 ms). Each rate is given as a share of the line
// ceiling (the payload base64 lets through at 921600 baud) and of what a client with one chunk in
// flight can reach on that line with that timer: per chunk, the request and its answer on the
// wire plus one latency timer. Goals (device default buffer, 1024 bytes, 4 buffers): at least
// 0.85 of the ceiling through the 16-ms timer, 0.93 through the 1-ms one; on a line that corrupts
// every third answer at least half the rate of the clean line.

#include "device/ports/port_latency.h"
#include "device/ports/serial_ports.h"
#include "smp/client.h"
#include "smp/commands.h"
#include "smp/framing.h"
#include "smp/packet.h"

#include <QCborValue>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

constexpr int BAUD = 921600;
constexpr int LATENCY_MS = 16;
constexpr int LOW_LATENCY_MS = 1;
constexpr double WIRE_BYTES_PER_S = BAUD / 10.0;
constexpr double CEILING_BYTES_PER_S = WIRE_BYTES_PER_S * 3 / 4;  // base64 carries 3 bytes in 4
constexpr int GOAL_BUF_SIZE = 1024;
constexpr qsizetype UPLOAD_BYTES = 256 * 1024;
constexpr int FRAMING_OVERHEAD = 4;  // length and CRC, kept out of the device buffer as the client does

qsizetype wire_size(const smp::Request& r, smp::Op op) {
    smp::Header h;
    h.op = op;
    h.group = r.group;
    h.command = r.command;
    return smp::encode_frames(smp::encode_packet(h, QCborValue(r.body).toCbor())).size();
}

// Seconds the upload of `data` takes with one chunk in flight, chunks as large as `packet` allows.
double one_in_flight_seconds(const QByteArray& data, int packet, int latency_ms) {
    const QByteArray sha = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    auto request = [&](qint64 off, qsizetype n) {
        smp::ImageUploadRequest r;
        r.off = off;
        r.data = data.mid(off, n);
        if (off == 0) {
            r.image = 0;
            r.len = data.size();
            r.sha = sha;
        }
        return r.encode();
    };
    double seconds = 0;
    for (qint64 off = 0; off < data.size();) {
        qsizetype n = std::min<qsizetype>(data.size() - off, packet);
        auto packet_size = [&](qsizetype len) {
            return smp::HEADER_SIZE + QCborValue(request(off, len).body).toCbor().size() + FRAMING_OVERHEAD;
        };
        while (n > 0 && packet_size(n) > packet) --n;
        off += n;
        const smp::Request answer{smp::Op::WriteResponse, 1, 1, QCborMap{{QStringLiteral("off"), off}}};
        const qsizetype wire = wire_size(request(off - n, n), smp::Op::Write) + wire_size(answer, answer.op);
        seconds += wire / WIRE_BYTES_PER_S + latency_ms / 1000.0;
    }
    return seconds;
}

struct Sim {
    QTemporaryDir dir;
    QProcess process;
    QString port;

    bool start(int buf_size, int corrupt_every = 0) {
        const QString scenario = dir.filePath("scenario.json");
        QFile f(scenario);
        if (!f.open(QIODevice::WriteOnly)) return false;
        QJsonObject o{{"buf_size", buf_size}};
        if (corrupt_every > 0) o["faults"] = QJsonObject{{"corrupt_crc_every", corrupt_every}};
        f.write(QJsonDocument(o).toJson());
        f.close();
        process.start(QStringLiteral(TW_SIM_PATH),
                      {"--ports-file", ports_file(), "--scenario", scenario, "--baud", QString::number(BAUD),
                       "--latency-ms", QString::number(LATENCY_MS), "--exit-with-parent"});
        if (!process.waitForStarted() || !process.waitForReadyRead(10000)) return false;
        port = QString::fromUtf8(process.readLine()).split(' ').value(1).trimmed();
        return true;
    }
    QString ports_file() const { return dir.filePath("ports.json"); }
    ~Sim() {
        process.terminate();
        process.waitForFinished(5000);
    }
};

// Bytes/s of one upload; 0 on failure.
double measure(const QString& port, const QByteArray& data, bool low_latency, int* packet) {
    try {
        smp::SmpClient client(port, BAUD, 10, std::chrono::seconds(5));
        client.connect();
        std::unique_ptr<LowLatencyPort> latency;
        if (low_latency) {
            latency = std::make_unique<LowLatencyPort>(client);
            if (!latency->active()) std::fprintf(stderr, "the low latency request was refused\n");
        }
        *packet = client.max_packet_size();
        QElapsedTimer timer;
        timer.start();
        client.image_upload(data, 0);
        const double seconds = timer.nsecsElapsed() / 1e9;
        latency.reset();
        client.disconnect();
        return data.size() / seconds;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "upload failed: %s\n", e.what());
        return 0;
    }
}

struct Rates {
    double as_it_comes = 0;
    double low_latency = 0;
};

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

// `corrupt_every`: every Nth answer of the device has a broken CRC (0: a clean line).
bool run(int buf_size, const QByteArray& data, Rates* rates, bool corrupt_every_third = false) {
    const int corrupt_every = corrupt_every_third ? 3 : 0;
    Sim sim;
    if (!sim.start(buf_size, corrupt_every)) {
        std::fprintf(stderr, "trailwren-sim did not start\n");
        return false;
    }
    qputenv(VIRTUAL_PORTS_ENV, sim.ports_file().toUtf8());  // where LowLatencyPort finds the tracker
    bool ok = true;
    for (const bool low : {false, true}) {
        int packet = 0;
        const double rate = measure(sim.port, data, low, &packet);
        ok = ok && rate > 0;
        (low ? rates->low_latency : rates->as_it_comes) = rate;
        const int latency = low ? LOW_LATENCY_MS : LATENCY_MS;
        const double model = rate > 0 ? data.size() / one_in_flight_seconds(data, packet, latency) : 0;
        std::printf(
            "buf_size %5d%s, %-16s packet %5d: %6.1f KiB/s = %.3f of the ceiling, %.3f of the %2d ms "
            "one-in-flight model (%5.1f KiB/s)\n",
            buf_size, corrupt_every > 0 ? ", every 3rd answer corrupt" : "",
            low ? "low latency:" : "as it comes:", packet, rate / 1024, rate / CEILING_BYTES_PER_S,
            rate > 0 ? rate / model : 0, latency, model / 1024);
        std::fflush(stdout);
    }
    qunsetenv(VIRTUAL_PORTS_ENV);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QByteArray data(UPLOAD_BYTES, Qt::Uninitialized);
    for (auto& b : data) b = char(QRandomGenerator::global()->bounded(256));
    std::printf("image upload of %lld bytes at %d baud through a %d ms latency timer; line ceiling %.1f KiB/s\n",
                static_cast<long long>(UPLOAD_BYTES), BAUD, LATENCY_MS, CEILING_BYTES_PER_S / 1024);
    bool ok = true;
    Rates goal_line;
    for (int buf_size : {256, 1024, 2048}) {
        Rates rates;
        ok = run(buf_size, data, &rates) && ok;
        if (buf_size == GOAL_BUF_SIZE) goal_line = rates;
    }
    Rates noisy;
    ok = run(GOAL_BUF_SIZE, data, &noisy, true) && ok;
    const double share_16 = goal_line.as_it_comes / CEILING_BYTES_PER_S;
    const double share_1 = goal_line.low_latency / CEILING_BYTES_PER_S;
    std::printf("16 ms timer: %.3f of the ceiling (goal >= 0.85) %s\n", share_16, verdict(share_16 >= 0.85));
    std::printf(" 1 ms timer: %.3f of the ceiling (goal >= 0.93) %s\n", share_1, verdict(share_1 >= 0.93));
    for (const bool low : {false, true}) {
        const double clean = low ? goal_line.low_latency : goal_line.as_it_comes;
        const double ratio = (low ? noisy.low_latency : noisy.as_it_comes) / clean;
        std::printf("every 3rd answer corrupt, %s: %.3f of the clean line (goal >= 0.5) %s\n",
                    low ? " 1 ms timer" : "16 ms timer", ratio, verdict(ratio >= 0.5));
    }
    return ok ? 0 : 1;
}
