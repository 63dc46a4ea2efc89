// Upload throughput through the virtual tracker on a modelled line (921600 baud, 16 ms FTDI
// latency), for a small and a large device SMP buffer. Prints bytes/s and the share of the
// line's ceiling: 92160 bytes/s on the wire, at most 69120 raw bytes/s after base64.

#include "smp/client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

namespace {

constexpr int BAUD = 921600;
constexpr int LATENCY_MS = 16;
constexpr double RAW_CEILING = BAUD / 10.0 * 3 / 4;  // bytes/s of payload through base64
constexpr qsizetype UPLOAD_BYTES = 256 * 1024;

bool run(int buf_size, const QByteArray& data) {
    QTemporaryDir dir;
    const QString scenario = dir.filePath("scenario.json");
    QFile f(scenario);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(QJsonDocument(QJsonObject{{"buf_size", buf_size}}).toJson());
    f.close();

    QProcess sim;
    sim.start(QStringLiteral(TW_SIM_PATH),
              {"--ports-file", dir.filePath("ports.json"), "--scenario", scenario, "--baud", QString::number(BAUD),
               "--latency-ms", QString::number(LATENCY_MS), "--exit-with-parent"});
    if (!sim.waitForStarted() || !sim.waitForReadyRead(10000)) {
        std::fprintf(stderr, "trailwren-sim did not start\n");
        return false;
    }
    const QString port = QString::fromUtf8(sim.readLine()).split(' ').value(1).trimmed();

    bool ok = true;
    try {
        smp::SmpClient client(port, BAUD, 10, 5.0);
        client.connect();
        const int packet = client.max_packet_size();
        QElapsedTimer timer;
        timer.start();
        client.image_upload(data, 0);
        const double seconds = timer.nsecsElapsed() / 1e9;
        const double rate = data.size() / seconds;
        std::printf("buf_size %5d: packet %5d, %7lld bytes in %6.2f s = %8.0f bytes/s, %5.1f %% of %.0f bytes/s\n",
                    buf_size, packet, static_cast<long long>(data.size()), seconds, rate, 100 * rate / RAW_CEILING,
                    RAW_CEILING);
        client.disconnect();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "buf_size %d: upload failed: %s\n", buf_size, e.what());
        ok = false;
    }
    sim.terminate();
    sim.waitForFinished(5000);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QByteArray data(UPLOAD_BYTES, Qt::Uninitialized);
    for (auto& b : data) b = char(QRandomGenerator::global()->bounded(256));
    std::printf("image upload of %lld bytes at %d baud, %d ms latency\n", static_cast<long long>(UPLOAD_BYTES), BAUD,
                LATENCY_MS);
    bool ok = true;
    for (int buf_size : {256, 2048}) ok = run(buf_size, data) && ok;
    return ok ? 0 : 1;
}
