// A whole device-firmware update (upload, mark, two resets, the checks) with trailwren-cli update
// on one virtual tracker that boots like a real one: a 256 KiB image at 921600 baud, the boot
// taking app_ms 2000, swap_ms 12000 and recovery_window_ms 1000, and the waits at their real
// length. Rows: the fixed flow through the 16-ms latency timer (the driver keeps it, as on
// Windows and macOS) and through the 1-ms one, the fixed flow on a tracker that prints no banner,
// and a tracker on old firmware updated to firmware that still has only the plain serial shell.
// Each row says how many frames the bootloader kept (a client that spoke during the swap leaves
// the tracker in recovery).
//
// The flows are rows of one table: a flow that waits for the banner is one more row with its
// own command-line options once the update has it.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <cstdio>
#include <tuple>

namespace {

constexpr qsizetype IMAGE_BYTES = 256 * 1024;

// An MCUboot image of `size` bytes in all, version major.minor.0, with its SHA-256 TLV.
QByteArray make_image(qsizetype size, int major, int minor) {
    constexpr qsizetype header = 32;
    constexpr qsizetype tlvs = 4 + 4 + 32;
    const qsizetype body = size - header - tlvs;
    QByteArray image(header, '\0');
    auto put32 = [&](qsizetype at, quint32 v) { qToLittleEndian(v, image.data() + at); };
    auto put16 = [&](qsizetype at, quint16 v) { qToLittleEndian(v, image.data() + at); };
    put32(0, 0x96f3b83d);
    put16(8, quint16(header));
    put32(12, quint32(body));
    image[20] = char(major);
    image[21] = char(minor);
    QByteArray payload(body, Qt::Uninitialized);
    for (qsizetype i = 0; i < body; ++i) payload[i] = char((i * 31 + i / 977) & 0xff);
    image += payload;
    const QByteArray sha = QCryptographicHash::hash(image, QCryptographicHash::Sha256);
    QByteArray tlv(8, '\0');
    qToLittleEndian<quint16>(0x6907, tlv.data());
    qToLittleEndian<quint16>(quint16(tlvs), tlv.data() + 2);
    qToLittleEndian<quint16>(0x10, tlv.data() + 4);
    qToLittleEndian<quint16>(32, tlv.data() + 6);
    return image + tlv + sha;
}

struct Row {
    QString name;
    QJsonObject scenario;
    int latency_ms = 16;
    bool latency_fixed = true;   // the driver keeps its timer whatever the program asks
    QStringList update_options;  // the flow: none = the fixed waits
    QString image = QStringLiteral("2.1");
};

struct Outcome {
    bool ok = false;
    double seconds = 0;
    int kept_frames = 0;
};

int listed(const QString& ports_file) {
    QFile f(ports_file);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return int(QJsonDocument::fromJson(f.readAll()).array().size());
}

Outcome run(const Row& row, const QString& images_dir) {
    const QString image_path = images_dir + "/app_" + row.image + ".bin";
    QTemporaryDir dir;
    const QString ports_file = dir.filePath("ports.json");
    const QString scenario_file = dir.filePath("scenario.json");
    QFile f(scenario_file);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write(QJsonDocument(row.scenario).toJson());
    f.close();

    QProcess sim;
    QStringList sim_args{"--ports-file",
                         ports_file,
                         "--scenario",
                         scenario_file,
                         "--baud",
                         "921600",
                         "--latency-ms",
                         QString::number(row.latency_ms),
                         "--exit-with-parent"};
    if (row.latency_fixed) sim_args << "--latency-fixed";
    sim.start(QStringLiteral(TW_SIM_PATH), sim_args);
    QElapsedTimer wait;
    wait.start();
    while (listed(ports_file) < 1 && wait.elapsed() < 20000) QThread::msleep(20);
    if (listed(ports_file) < 1) {
        std::fprintf(stderr, "%s: the simulator did not come up\n", qPrintable(row.name));
        return {};
    }

    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TRAILWREN_VIRTUAL_PORTS", ports_file);
    cli.setProcessEnvironment(env);
    Outcome outcome;
    QElapsedTimer timer;
    timer.start();
    cli.start(QStringLiteral(TW_CLI_PATH),
              QStringList{"update", "--all", "--device-fw", image_path, "--json"} + row.update_options);
    cli.waitForFinished(15 * 60 * 1000);
    outcome.seconds = timer.nsecsElapsed() / 1e9;
    const QJsonArray trackers = QJsonDocument::fromJson(cli.readAllStandardOutput())["trackers"].toArray();
    outcome.ok = cli.exitStatus() == QProcess::NormalExit && cli.exitCode() == 0 && trackers.size() == 1 &&
                 trackers[0]["result"].toString() == QLatin1String("succeeded");
    if (!outcome.ok)
        std::fprintf(stderr, "%s: the update failed (exit %d): %s\n", qPrintable(row.name), cli.exitCode(),
                     cli.readAllStandardError().constData());
    sim.terminate();
    sim.waitForFinished(3000);
    static const QRegularExpression kept(QStringLiteral("bootloader kept (\\d+) frame"));
    auto it = kept.globalMatch(QString::fromUtf8(sim.readAllStandardError()));
    while (it.hasNext()) outcome.kept_frames += it.next().captured(1).toInt();
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // 2.1: current firmware; 1.0: firmware that still runs shell commands on the plain shell only.
    for (const auto& [name, major, minor] : {std::tuple{"2.1", 2, 1}, std::tuple{"1.0", 1, 0}}) {
        QFile image(dir.filePath(QStringLiteral("app_%1.bin").arg(QLatin1String(name))));
        if (!image.open(QIODevice::WriteOnly) || image.write(make_image(IMAGE_BYTES, major, minor)) != IMAGE_BYTES)
            return 1;
    }

    const QJsonObject boot{{"app_ms", 2000}, {"swap_ms", 12000}, {"recovery_window_ms", 1000}};
    QJsonObject no_banner = boot;
    no_banner["banner"] = "";
    const QJsonObject user{{"version", "1.3.0"}};
    const QJsonObject tracker{{"user", user}, {"boot", boot}};
    QJsonObject old_firmware{{"user", QJsonObject{{"version", "0.9.0"}}},
                             {"boot", boot},
                             {"capabilities", QJsonValue()},
                             {"smp_shell", false},
                             {"network_info", QJsonValue()}};
    QJsonObject silent_tracker{{"user", user}, {"boot", no_banner}};

    const QList<Row> rows = {
        {"fixed waits, banner, 16 ms timer", tracker, 16, true, {}},
        {"fixed waits, banner, 1 ms timer", tracker, 16, false, {}},
        {"fixed waits, no banner, 16 ms timer", silent_tracker, 16, true, {}},
        {"fixed waits, plain shell 0.9 -> 1.0, 1 ms timer", old_firmware, 16, false, {}, "1.0"},
    };
    std::printf(
        "device firmware update of a %lld-byte image at 921600 baud; boot: app 2000 ms, swap 12000 ms, "
        "recovery window 1000 ms\n",
        static_cast<long long>(IMAGE_BYTES));
    bool ok = true;
    for (const Row& row : rows) {
        const Outcome o = run(row, dir.path());
        ok = ok && o.ok;
        std::printf("%-40s %s %7.1f s, bootloader kept %d frame(s)\n", qPrintable(row.name), o.ok ? "ok    " : "FAILED",
                    o.seconds, o.kept_frames);
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
