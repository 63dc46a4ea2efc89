// Upload throughput through the virtual tracker on a modelled line (921600 baud, an FTDI latency
// timer of 16 ms), for small, default and large device SMP buffers: once as the port comes, once
// with the low latency request (LowLatencyPort, 1 ms). Each rate is given as a share of what any
// client with one chunk in flight can reach on that line with that timer: per chunk, the request
// and its answer on the wire plus one latency timer.

#include "device/port_latency.h"
#include "device/serial_ports.h"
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

    bool start(int buf_size) {
        const QString scenario = dir.filePath("scenario.json");
        QFile f(scenario);
        if (!f.open(QIODevice::WriteOnly)) return false;
        f.write(QJsonDocument(QJsonObject{{"buf_size", buf_size}}).toJson());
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
        smp::SmpClient client(port, BAUD, 10, 5.0);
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

bool run(int buf_size, const QByteArray& data) {
    Sim sim;
    if (!sim.start(buf_size)) {
        std::fprintf(stderr, "trailwren-sim did not start\n");
        return false;
    }
    qputenv(VIRTUAL_PORTS_ENV, sim.ports_file().toUtf8());  // where LowLatencyPort finds the tracker
    bool ok = true;
    for (const bool low : {false, true}) {
        int packet = 0;
        const double rate = measure(sim.port, data, low, &packet);
        ok = ok && rate > 0;
        const int latency = low ? LOW_LATENCY_MS : LATENCY_MS;
        const double model = rate > 0 ? data.size() / one_in_flight_seconds(data, packet, latency) : 0;
        std::printf(
            "buf_size %5d, %-16s packet %5d: %6.1f KiB/s = %.3f of the %2d ms one-in-flight model (%5.1f KiB/s)\n",
            buf_size, low ? "low latency:" : "as it comes:", packet, rate / 1024, rate > 0 ? rate / model : 0, latency,
            model / 1024);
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
                static_cast<long long>(UPLOAD_BYTES), BAUD, LATENCY_MS, WIRE_BYTES_PER_S * 3 / 4 / 1024);
    bool ok = true;
    for (int buf_size : {256, 1024, 2048}) ok = run(buf_size, data) && ok;
    return ok ? 0 : 1;
}
