// A whole device-firmware update (upload, mark, two resets, the checks) with trailwren-cli update
// on one virtual tracker that boots like a real one: a 256 KiB image at 921600 baud, the boot
// taking app_ms 2000, swap_ms 12000 and recovery_window_ms 1000, and the waits at their real
// length. Rows: the fixed flow (--fixed-waits) and the flow that listens for the boot banner,
// each through the 16-ms latency timer (the driver keeps it, as on Windows and macOS) and
// through the 1-ms one; both flows on a tracker that prints no banner; and a tracker on old
// firmware updated to firmware that still has only the plain serial shell, plus the connect to
// such a tracker alone (an update to the image it runs already is skipped: connect, checks,
// disconnect). The plain-shell rows with the prompt "" stand for the shell before it learnt its
// prompt (every command took its whole timeout). Each row says how many frames the bootloader
// kept (a client that spoke during the swap leaves the tracker in recovery).
//
// Then each wait that gives way to what it waits for, side by side with --fixed-waits: the
// old-firmware tracker updated to firmware whose version table promises an SMP shell it lacks,
// a modem delta update and a network info update, the connect alone (the device manager in this
// process, from the request to connected with the log switched off), and a fleet of four. The
// goals follow. `bench_update --connect-only` runs the connect rows alone, `--rows TEXT` the
// update rows whose name holds TEXT (no goals then).

#include "device/workers/device_mgr_worker.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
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
    QStringList update_options;  // the flow: none = listen for the boot banner
    QString image = QStringLiteral("2.1");
    QString result = QStringLiteral("succeeded");  // what the CLI must report for the tracker
    // Instead of --device-fw with `image`: the whole update command's files.
    QStringList update_files = {};
    int trackers = 1;
};

struct Outcome {
    bool ok = false;
    double seconds = 0;
    int kept_frames = 0;
    int uart_switches = 0;  // completed, as the CLI's log tells them (each tracker's port away once)
    QJsonObject versions;   // the first tracker's, as the CLI reports them
};

// One started simulator; ended (and its stderr kept) by finish().
struct Sim {
    std::shared_ptr<QProcess> process = std::make_shared<QProcess>();
    QString stderr_text;
    void finish() {
        process->terminate();
        process->waitForFinished(3000);
        stderr_text = QString::fromUtf8(process->readAllStandardError());
    }
};

int listed(const QString& ports_file) {
    QFile f(ports_file);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return int(QJsonDocument::fromJson(f.readAll()).array().size());
}

// Starts `row.trackers` simulators listed in `ports_file`; empty when one did not come up.
QList<Sim> start_sims(const Row& row, const QString& dir, const QString& ports_file) {
    QList<Sim> sims;
    for (int i = 0; i < row.trackers; ++i) {
        QJsonObject scenario = row.scenario;
        scenario["serial"] = QStringLiteral("TWB%1").arg(i + 1, 5, 10, QLatin1Char('0'));
        const QString scenario_file = QStringLiteral("%1/scenario%2.json").arg(dir).arg(i);
        QFile f(scenario_file);
        if (!f.open(QIODevice::WriteOnly)) return {};
        f.write(QJsonDocument(scenario).toJson());
        f.close();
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
        Sim sim;
        sim.process->start(QStringLiteral(TW_SIM_PATH), sim_args);
        sims.append(std::move(sim));
    }
    QElapsedTimer wait;
    wait.start();
    while (listed(ports_file) < row.trackers && wait.elapsed() < 20000) QThread::msleep(20);
    if (listed(ports_file) < row.trackers) {
        std::fprintf(stderr, "%s: the simulator did not come up\n", qPrintable(row.name));
        for (Sim& sim : sims) sim.finish();
        return {};
    }
    return sims;
}

int kept_frames(const QList<Sim>& sims) {
    static const QRegularExpression kept(QStringLiteral("bootloader kept (\\d+) frame"));
    int frames = 0;
    for (const Sim& sim : sims) {
        auto it = kept.globalMatch(sim.stderr_text);
        while (it.hasNext()) frames += it.next().captured(1).toInt();
    }
    return frames;
}

Outcome run(const Row& row, const QString& images_dir) {
    QTemporaryDir dir;
    const QString ports_file = dir.filePath("ports.json");
    QList<Sim> sims = start_sims(row, dir.path(), ports_file);
    if (sims.isEmpty()) return {};

    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TRAILWREN_VIRTUAL_PORTS", ports_file);
    cli.setProcessEnvironment(env);
    const QString cli_log = dir.filePath("cli.log");
    Outcome outcome;
    QElapsedTimer timer;
    timer.start();
    const QStringList files = row.update_files.isEmpty()
                                  ? QStringList{"--device-fw", images_dir + "/app_" + row.image + ".bin"}
                                  : row.update_files;
    cli.start(QStringLiteral(TW_CLI_PATH),
              QStringList{"update", "--all", "--json", "--log-file", cli_log} + files + row.update_options);
    cli.waitForFinished(15 * 60 * 1000);
    outcome.seconds = timer.nsecsElapsed() / 1e9;
    const QJsonArray trackers = QJsonDocument::fromJson(cli.readAllStandardOutput())["trackers"].toArray();
    bool all_ok = trackers.size() == row.trackers;
    for (const QJsonValue& t : trackers) all_ok = all_ok && t["result"].toString() == row.result;
    outcome.ok = cli.exitStatus() == QProcess::NormalExit && cli.exitCode() == 0 && all_ok;
    if (!trackers.isEmpty()) outcome.versions = trackers[0]["versions"].toObject();
    QFile log(cli_log);
    if (log.open(QIODevice::ReadOnly)) outcome.uart_switches = int(log.readAll().count("UART switch complete"));
    if (!outcome.ok)
        std::fprintf(stderr, "%s: the update failed (exit %d): %s\n", qPrintable(row.name), cli.exitCode(),
                     cli.readAllStandardError().constData());
    for (Sim& sim : sims) sim.finish();
    outcome.kept_frames = kept_frames(sims);
    return outcome;
}

// The connect alone, by a device manager in this process: from the request to `connected`, and
// to the end of the connect operation (the log switched off), seen as the start of the
// disconnect queued right after it.
struct ConnectOutcome {
    bool ok = false;
    double to_connected = 0;
    double to_logs_off = 0;
};

ConnectOutcome connect_once(const Row& row, bool fixed_waits) {
    QTemporaryDir dir;
    const QString ports_file = dir.filePath("ports.json");
    QList<Sim> sims = start_sims(row, dir.path(), ports_file);
    if (sims.isEmpty()) return {};
    QFile f(ports_file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QString port = QJsonDocument::fromJson(f.readAll()).array().at(0)["port"].toString();
    qputenv("TRAILWREN_VIRTUAL_PORTS", ports_file.toUtf8());

    ConnectOutcome outcome;
    {
        DeviceManagerWorker worker;
        worker.set_fixed_reset_waits(fixed_waits);
        QElapsedTimer timer;
        std::atomic<qint64> connected_ns{0}, disconnecting_ns{0}, disconnected_ns{0};
        std::atomic_bool failed{false};
        QObject::connect(
            &worker, &DeviceManagerWorker::connected, &worker,
            [&] {
                connected_ns = timer.nsecsElapsed();
                worker.disconnect_device();
            },
            Qt::DirectConnection);
        QObject::connect(
            &worker, &DeviceManagerWorker::connect_failed, &worker, [&] { failed = true; }, Qt::DirectConnection);
        QObject::connect(
            &worker, &DeviceManagerWorker::progress_msg, &worker,
            [&](const QString& text) {
                if (text == QLatin1String("Disconnecting")) disconnecting_ns = timer.nsecsElapsed();
            },
            Qt::DirectConnection);
        QObject::connect(
            &worker, &DeviceManagerWorker::disconnected, &worker, [&] { disconnected_ns = timer.nsecsElapsed(); },
            Qt::DirectConnection);
        worker.start();
        timer.start();
        worker.connect_device(port);
        if (!QTest::qWaitFor([&] { return failed || disconnected_ns > 0; }, 120000))
            std::fprintf(stderr, "%s: no end of the connect within 2 minutes\n", qPrintable(row.name));
        worker.shutdown();
        outcome.ok = !failed && disconnected_ns > 0;
        outcome.to_connected = connected_ns / 1e9;
        outcome.to_logs_off = disconnecting_ns / 1e9;
    }
    qunsetenv("TRAILWREN_VIRTUAL_PORTS");
    for (Sim& sim : sims) sim.finish();
    if (!outcome.ok) std::fprintf(stderr, "%s: the connect failed\n", qPrintable(row.name));
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The in-process connect rows: the device manager's own lines would drown the table.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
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
    // After each UART switch the port is away this long (the simulator's default, stated here
    // because the goals count it as the device's own time).
    constexpr int REENUMERATE_MS = 200;
    const QJsonObject tracker{{"user", user}, {"boot", boot}, {"reenumerate_ms", REENUMERATE_MS}};
    const QJsonObject silent_tracker{{"user", user}, {"boot", no_banner}};
    // Old firmware without the capabilities group or SMP shell; without `prompt` the shell
    // prints none, so its prompt cannot be learnt.
    const auto plain_shell = [&](const QJsonObject& running, bool prompt) {
        QJsonObject scenario{{"user", running},
                             {"boot", boot},
                             {"capabilities", QJsonValue()},
                             {"smp_shell", false},
                             {"network_info", QJsonValue()}};
        if (!prompt) scenario["prompt"] = "";
        return scenario;
    };
    const QJsonObject old_firmware{{"version", "0.9.0"}};
    // Runs the very image the connect-only rows ask for: the update is skipped.
    const QJsonObject runs_1_0{{"image_file", dir.filePath(QStringLiteral("app_1.0.bin"))}};
    const QStringList fixed{"--fixed-waits"};

    enum RowId {
        FIXED_16,
        FIXED_1,
        BANNER_16,
        BANNER_1,
        FIXED_SILENT,
        BANNER_SILENT,
        SHELL_UPDATE_OLD,
        SHELL_UPDATE,
        SHELL_CONNECT_OLD,
        SHELL_CONNECT,
        OLD_FW_FIXED,
        OLD_FW,
        DELTA_FIXED,
        DELTA,
        NETWORK_FIXED,
        NETWORK,
        FLEET_FIXED,
        FLEET,
    };
    // The ready-made old-firmware tracker (0.9.0: no capabilities, no SMP shell, no network
    // info) updated to 1.1.0, whose version table promises the SMP shell.
    QFile old_file(QStringLiteral(TW_SOURCE_DIR "/tools/simulator/scenarios/old_firmware.json"));
    if (!old_file.open(QIODevice::ReadOnly)) return 1;
    const QJsonObject old_tracker = QJsonDocument::fromJson(old_file.readAll()).object();
    const QStringList to_1_1{"--device-fw", QStringLiteral(TW_FIXTURES_DIR "/images/app_1.1.0.bin")};
    // A small modem delta from 1.0.0 to 1.0.1 (what the tracker's firmware supports) and a
    // network info blob.
    constexpr qsizetype DELTA_BYTES = 32 * 1024, NETWORK_BYTES = 8 * 1024;
    const QString delta_path = dir.filePath(QStringLiteral("mfw_nrf9151-ntn_update_from_1.0.0_to_1.0.1.bin"));
    const QString network_path = dir.filePath(QStringLiteral("network_info.bin"));
    for (const auto& [path, size] : {std::pair{delta_path, DELTA_BYTES}, std::pair{network_path, NETWORK_BYTES}}) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(size, '\x5a')) != size) return 1;
    }
    const QStringList delta_files{"--modem-fw", delta_path, "--modem-type", "delta"};
    QJsonObject modem_1_0_0 = tracker;
    modem_1_0_0["modem"] = QJsonObject{{"version", "nrf9151-ntn_1.0.0"}, {"delta_version", "nrf9151-ntn_1.0.1"}};
    const QStringList network_files{"--network-info", network_path};
    const QList<Row> rows = {
        {"fixed waits, banner, 16 ms timer", tracker, 16, true, fixed},
        {"fixed waits, banner, 1 ms timer", tracker, 16, false, fixed},
        {"boot banner, 16 ms timer", tracker, 16, true, {}},
        {"boot banner, 1 ms timer", tracker, 16, false, {}},
        {"fixed waits, no banner, 16 ms timer", silent_tracker, 16, true, fixed},
        {"boot banner flow, no banner, 16 ms timer", silent_tracker, 16, true, {}},
        {"plain shell 0.9 -> 1.0, no prompt, fixed waits", plain_shell(old_firmware, false), 16, false, fixed, "1.0"},
        {"plain shell 0.9 -> 1.0, boot banner", plain_shell(old_firmware, true), 16, false, {}, "1.0"},
        {"plain shell connect, no prompt", plain_shell(runs_1_0, false), 16, false, {}, "1.0", "skipped"},
        {"plain shell connect", plain_shell(runs_1_0, true), 16, false, {}, "1.0", "skipped"},
        {"old firmware 0.9 -> 1.1, fixed waits", old_tracker, 16, false, fixed, {}, "succeeded", to_1_1},
        {"old firmware 0.9 -> 1.1", old_tracker, 16, false, {}, {}, "succeeded", to_1_1},
        {"modem delta update, fixed waits", modem_1_0_0, 16, false, fixed, {}, "succeeded", delta_files},
        {"modem delta update", modem_1_0_0, 16, false, {}, {}, "succeeded", delta_files},
        {"network info update, fixed waits", tracker, 16, false, fixed, {}, "succeeded", network_files},
        {"network info update", tracker, 16, false, {}, {}, "succeeded", network_files},
        {"fleet of four, fixed waits, 16 ms timer", tracker, 16, true, fixed, "2.1", "succeeded", {}, 4},
        {"fleet of four, banner, 16 ms timer", tracker, 16, true, {}, "2.1", "succeeded", {}, 4},
    };
    bool ok = true;
    // The connect alone, in this process.
    struct ConnectRow {
        Row row;
        double goal_s;
    };
    const QList<ConnectRow> connect_rows = {
        {{"connect, default virtual tracker", QJsonObject{}, 16, false, {}}, 1.5},
        {{"connect, plain-shell tracker", plain_shell(runs_1_0, true), 16, false, {}}, 2.0},
    };
    QList<std::pair<ConnectOutcome, ConnectOutcome>> connects;
    for (const ConnectRow& c : connect_rows) {
        const ConnectOutcome fixed_connect = connect_once(c.row, true);
        const ConnectOutcome quick = connect_once(c.row, false);
        connects.append({fixed_connect, quick});
        ok = ok && fixed_connect.ok && quick.ok;
        std::printf("%-48s %s connected %5.2f s, log off %5.2f s; fixed waits: connected %5.2f s, log off %5.2f s\n",
                    qPrintable(c.row.name), quick.ok && fixed_connect.ok ? "ok    " : "FAILED", quick.to_connected,
                    quick.to_logs_off, fixed_connect.to_connected, fixed_connect.to_logs_off);
        std::fflush(stdout);
    }
    if (app.arguments().contains(QStringLiteral("--connect-only"))) return ok ? 0 : 1;

    std::printf(
        "device firmware update of a %lld-byte image at 921600 baud; boot: app 2000 ms, swap 12000 ms, "
        "recovery window 1000 ms\n",
        static_cast<long long>(IMAGE_BYTES));
    QList<Outcome> outcomes;
    // `--rows TEXT`: only the rows whose name holds TEXT, and no goals.
    const qsizetype rows_arg = app.arguments().indexOf(QStringLiteral("--rows"));
    const QString only = rows_arg > 0 ? app.arguments().value(rows_arg + 1) : QString();
    for (const Row& row : rows) {
        if (!only.isEmpty() && !row.name.contains(only)) {
            outcomes << Outcome{};
            continue;
        }
        const Outcome o = run(row, dir.path());
        outcomes << o;
        ok = ok && o.ok;
        std::printf("%-48s %s %7.1f s, bootloader kept %d frame(s)\n", qPrintable(row.name), o.ok ? "ok    " : "FAILED",
                    o.seconds, o.kept_frames);
        std::fflush(stdout);
    }

    if (!only.isEmpty()) return ok ? 0 : 1;
    std::printf("\ngoals:\n");
    const auto verdict = [&](bool met) { return met && ok ? "ok" : "MISSED"; };
    for (const auto& [banner, fixed_row, timer] :
         {std::tuple{BANNER_16, FIXED_16, "16 ms"}, std::tuple{BANNER_1, FIXED_1, " 1 ms"}}) {
        const double share = outcomes[banner].seconds / outcomes[fixed_row].seconds;
        const bool kept_none = outcomes[banner].kept_frames == 0;
        std::printf(
            "%s timer: the banner flow takes %.2f of the fixed flow's time (goal <= 0.5), "
            "%d frame(s) kept (goal 0) %s\n",
            timer, share, outcomes[banner].kept_frames, verdict(share <= 0.5 && kept_none));
    }
    const double silent = outcomes[BANNER_SILENT].seconds / outcomes[FIXED_SILENT].seconds;
    // Without a banner the resets are waited out in full either way; the other waits still end
    // early, so the flow may be quicker but never slower.
    std::printf("no banner: the banner flow takes %.2f of the fixed flow's time (goal: no slower, <= 1.05) %s\n",
                silent, verdict(silent <= 1.05));
    constexpr double STATED_SHELL_UPDATE_S = 195;  // 3 min 15 s, as measured before
    const double shell_update = outcomes[SHELL_UPDATE].seconds;
    std::printf(
        "plain shell update: %.1f s, %.2f of the stated %.0f s (goal <= 0.5) %s; "
        "no prompt, fixed waits: %.1f s\n",
        shell_update, shell_update / STATED_SHELL_UPDATE_S, STATED_SHELL_UPDATE_S,
        verdict(shell_update <= 0.5 * STATED_SHELL_UPDATE_S), outcomes[SHELL_UPDATE_OLD].seconds);
    const double shell_connect = outcomes[SHELL_CONNECT].seconds / outcomes[SHELL_CONNECT_OLD].seconds;
    std::printf("plain shell connect: %.1f s, %.2f of the %.1f s without a prompt (goal <= 0.5) %s\n",
                outcomes[SHELL_CONNECT].seconds, shell_connect, outcomes[SHELL_CONNECT_OLD].seconds,
                verdict(shell_connect <= 0.5));

    // The device's own time: the bytes at the line's ceiling (base64 frames at 921600 baud:
    // 69120 raw bytes/s) and the scenario's boots.
    constexpr double CEILING_BYTES_PER_S = 69120;
    const double app_s = boot["app_ms"].toInt() / 1000.0;
    const double swap_s = boot["swap_ms"].toInt() / 1000.0;
    const double fw_device_s = IMAGE_BYTES / CEILING_BYTES_PER_S + (app_s + swap_s) + app_s;
    std::printf("\ngoals, each beside its row with --fixed-waits:\n");
    for (const auto& [banner, fixed_row, timer] :
         {std::tuple{BANNER_16, FIXED_16, "16 ms"}, std::tuple{BANNER_1, FIXED_1, " 1 ms"}}) {
        const double goal = fw_device_s * 1.1 + 1;
        std::printf(
            "firmware update, %s timer: %.1f s (fixed waits %.1f s); the device's own time %.1f s, goal <= %.1f s, "
            "%d frame(s) kept (goal 0) %s\n",
            timer, outcomes[banner].seconds, outcomes[fixed_row].seconds, fw_device_s, goal,
            outcomes[banner].kept_frames,
            verdict(outcomes[banner].seconds <= goal && outcomes[banner].kept_frames == 0));
    }
    const auto read = [](const Outcome& o, const char* component) {
        const QString v = o.versions[QLatin1String(component)].toObject()["new"].toString();
        return !v.isEmpty() && v != QLatin1String("N/A");
    };
    const Outcome& old_fw = outcomes[OLD_FW];
    const bool old_versions = read(old_fw, "modem_fw") && read(old_fw, "network_info");
    std::printf(
        "old firmware -> 1.1 (promises an SMP shell it lacks): %.1f s (fixed waits %.1f s), goal < 30 s, modem %s, "
        "network info %s %s\n",
        old_fw.seconds, outcomes[OLD_FW_FIXED].seconds,
        qPrintable(old_fw.versions["modem_fw"].toObject()["new"].toString()),
        qPrintable(old_fw.versions["network_info"].toObject()["new"].toString()),
        verdict(old_fw.seconds < 30 && old_versions && outcomes[OLD_FW_FIXED].ok));
    for (qsizetype i = 0; i < connect_rows.size(); ++i) {
        const auto& [fixed_connect, quick] = connects[i];
        std::printf("%s: %.2f s to connected with the log off (fixed waits %.2f s), goal <= %.1f s %s\n",
                    qPrintable(connect_rows[i].row.name), quick.to_logs_off, fixed_connect.to_logs_off,
                    connect_rows[i].goal_s, verdict(quick.ok && quick.to_logs_off <= connect_rows[i].goal_s));
    }
    // The device's own time of these rows: the scenario's boots, and the port's absence after
    // each UART switch of the connect (counted in the flow with fixed waits too, so that a flow
    // switching more often gains nothing by it).
    for (const auto& [row, fixed_row, bytes, boot_s, what] :
         {std::tuple{DELTA, DELTA_FIXED, DELTA_BYTES, 0.0, "modem delta update"},
          std::tuple{NETWORK, NETWORK_FIXED, NETWORK_BYTES, app_s, "network info update"}}) {
        const double transfer = bytes / CEILING_BYTES_PER_S;
        const int switches = std::min(outcomes[row].uart_switches, outcomes[fixed_row].uart_switches);
        const double port_away_s = switches * REENUMERATE_MS / 1000.0;
        const double device_s = boot_s + port_away_s;
        const double goal = transfer + device_s + 1;
        std::printf(
            "%s: %.1f s (fixed waits %.1f s); transfer %.2f s + device %.1f s (boot %.1f s, port away %.1f s "
            "after %d UART switches), goal <= %.1f s %s\n",
            what, outcomes[row].seconds, outcomes[fixed_row].seconds, transfer, device_s, boot_s, port_away_s, switches,
            goal, verdict(outcomes[row].seconds <= goal && switches > 0));
    }
    int kept = 0;
    for (const Outcome& o : outcomes) kept += o.kept_frames;
    const double fleet = outcomes[FLEET].seconds / outcomes[BANNER_16].seconds;
    std::printf(
        "fleet of four: %.1f s, %.2f of one tracker's %.1f s (fixed waits: %.1f s, %.2f of one), goal: about one "
        "(<= 1.2) %s\n",
        outcomes[FLEET].seconds, fleet, outcomes[BANNER_16].seconds, outcomes[FLEET_FIXED].seconds,
        outcomes[FLEET_FIXED].seconds / outcomes[FIXED_16].seconds, verdict(fleet <= 1.2));
    std::printf("frames kept by a bootloader over every row: %d (goal 0) %s\n", kept, verdict(kept == 0));
    return ok ? 0 : 1;
}
