// The fleet update's scale: trailwren-cli update on 1, 4 and 8 virtual trackers (device and
// BLE firmware each), wall time and the command's peak resident memory per run, against the
// goals: 4 trackers at most 1.5 times one tracker's time, 8 at most 2 times, at most 10 MB more
// memory per tracker.
//
// Every tracker sits on a modelled line (921600 baud, 16 ms FTDI latency). The fixed waits of
// the update (40 s and 20 s after the resets, 5 s before the mark, the retry pauses) run at
// TIME_SCALE of their time through the command's --time-scale, the same factor for every wait;
// waits under half a second and all I/O stay real. Scaling the waits shrinks what overlaps, so
// the ratios here are harder to meet than with the real waits.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

constexpr double TIME_SCALE = 0.05;
const QString IMAGES = QStringLiteral(TW_FIXTURES_DIR "/images/");

struct Result {
    bool ok = false;
    double seconds = 0;
    double peak_mb = 0;
};

int listed(const QString& ports_file) {
    QFile f(ports_file);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return int(QJsonDocument::fromJson(f.readAll()).array().size());
}

// Runs the command as a child of its own so that its peak memory can be read when it ends.
Result run_cli(const QStringList& args, const QString& ports_file, const QString& out_file) {
    std::vector<QByteArray> storage{QByteArray(TW_CLI_PATH)};
    for (const QString& a : args) storage.push_back(a.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    qputenv("TRAILWREN_VIRTUAL_PORTS", ports_file.toUtf8());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray out = out_file.toUtf8();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    Result result;
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return result;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return result;
    result.seconds = double(timer.nsecsElapsed()) / 1e9;
#ifdef Q_OS_MACOS
    result.peak_mb = double(usage.ru_maxrss) / (1024.0 * 1024.0);  // bytes
#else
    result.peak_mb = double(usage.ru_maxrss) / 1024.0;  // kilobytes
#endif
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!result.ok) std::fprintf(stderr, "trailwren-cli update ended with status %d\n", WEXITSTATUS(status));
    return result;
}

Result run(int trackers) {
    QTemporaryDir dir;
    const QString ports_file = dir.filePath("ports.json");
    std::vector<std::unique_ptr<QProcess>> sims;
    for (int i = 0; i < trackers; ++i) {
        auto sim = std::make_unique<QProcess>();
        sim->start(QStringLiteral(TW_SIM_PATH),
                   {"--ports-file", ports_file, "--serial", QStringLiteral("TW9%1").arg(i, 5, 10, QLatin1Char('0')),
                    "--baud", "921600", "--latency-ms", "16", "--exit-with-parent"});
        sims.push_back(std::move(sim));
    }
    QElapsedTimer wait;
    wait.start();
    while (listed(ports_file) < trackers && wait.elapsed() < 20000) QThread::msleep(20);
    if (listed(ports_file) < trackers) {
        std::fprintf(stderr, "only %d of %d simulators came up\n", listed(ports_file), trackers);
        return {};
    }

    const QString out_file = dir.filePath("summary.json");
    Result result = run_cli({"update", "--all", "--device-fw", IMAGES + "app_2.0.1.bin", "--ble-fw",
                             IMAGES + "app_1.1.0.bin", "--json", "--time-scale", QString::number(TIME_SCALE)},
                            ports_file, out_file);
    QFile summary(out_file);
    if (summary.open(QIODevice::ReadOnly)) {
        int succeeded = 0;
        for (const QJsonValue& t : QJsonDocument::fromJson(summary.readAll())["trackers"].toArray())
            if (t["result"].toString() == QLatin1String("succeeded")) ++succeeded;
        if (succeeded != trackers) {
            std::fprintf(stderr, "%d trackers: only %d succeeded\n", trackers, succeeded);
            result.ok = false;
        }
    }
    for (auto& sim : sims) {
        sim->terminate();
        sim->waitForFinished(3000);
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::printf("fleet update, device + BLE firmware per tracker; fixed waits at %.0f %% of their real length\n",
                TIME_SCALE * 100);
    QList<QPair<int, Result>> results;
    for (int n : {1, 4, 8}) {
        const Result r = run(n);
        if (!r.ok) {
            std::fprintf(stderr, "%d trackers: the run failed\n", n);
            return 1;
        }
        std::printf("%d tracker(s): %6.2f s, peak RSS %6.1f MB\n", n, r.seconds, r.peak_mb);
        std::fflush(stdout);
        results.append({n, r});
    }
    const Result& one = results[0].second;
    const Result& four = results[1].second;
    const Result& eight = results[2].second;
    const double per_tracker_mb = (eight.peak_mb - one.peak_mb) / 7.0;
    const auto verdict = [](bool ok) { return ok ? "ok" : "MISSED"; };
    std::printf("time  4 vs 1: %.2fx (goal <= 1.5x) %s\n", four.seconds / one.seconds,
                verdict(four.seconds / one.seconds <= 1.5));
    std::printf("time  8 vs 1: %.2fx (goal <= 2.0x) %s\n", eight.seconds / one.seconds,
                verdict(eight.seconds / one.seconds <= 2.0));
    std::printf("memory per added tracker: %.2f MB (goal <= 10 MB) %s\n", per_tracker_mb,
                verdict(per_tracker_mb <= 10.0));
    return 0;
}
