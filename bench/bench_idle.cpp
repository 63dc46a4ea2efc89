// What the open window costs while nothing happens: CPU time of the whole process (every
// thread) over a quiet stretch, and its resident memory, with a virtual tracker listed, first not
// connected, then connected. The real window, offscreen; settings go to a temporary directory.
//   bench_idle [SECONDS per phase, default 20]

#include "gui/common_dialogs.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "support/logging.h"
#include "ui_main_window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Every box is closed as if by Escape, as nobody sits at the bench.
class NobodyAnswers final : public DialogResponder {
public:
    QAbstractButton* answer(QMessageBox&) override { return nullptr; }
};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;  // KiB on Linux
}

double rss_mb() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// The event loop as the application runs it: asleep until something happens. (QTest::qWait
// wakes every 10 ms, which would be measured as the window's own cost.)
void run_loop_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// CPU ticks of each thread, by "name (tid)".
QMap<QString, qint64> thread_ticks() {
    QMap<QString, qint64> ticks;
    const QStringList tids = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& tid : tids) {
        QFile stat("/proc/self/task/" + tid + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');  // from field 3, the state
        ticks[QStringLiteral("%1 (%2)").arg(QString::fromUtf8(text.mid(open + 1, close - open - 1)), tid)] =
            fields.value(11).toLongLong() + fields.value(12).toLongLong();  // utime, stime
    }
    return ticks;
}

// Runs the event loop for `seconds` and prints what the process used meanwhile.
void measure(const char* phase, double seconds) {
    const QMap<QString, qint64> threads_before = thread_ticks();
    const double cpu_before = cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    run_loop_for(int(seconds * 1000));
    const double cpu = cpu_seconds() - cpu_before;
    const double elapsed = wall.nsecsElapsed() / 1e9;
    std::printf("%-14s %5.1f s: CPU %6.3f s = %5.2f %% of one core; RSS %5.1f MB now, %5.1f MB peak\n", phase, elapsed,
                cpu, 100 * cpu / elapsed, rss_mb(), peak_rss_mb());
    const QMap<QString, qint64> threads_after = thread_ticks();
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (auto it = threads_after.begin(); it != threads_after.end(); ++it) {
        const qint64 used = it.value() - threads_before.value(it.key());
        if (used > 0) std::printf("    thread %-24s %6.3f s\n", qPrintable(it.key()), used / tick);
    }
    std::fflush(stdout);
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms) return false;
        run_loop_for(50);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(1.0, QByteArray(argv[1]).toDouble()) : 20.0;
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());  // leave the user's settings alone
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString ports_file = dir.filePath("ports.json");
    qputenv("TRAILWREN_VIRTUAL_PORTS", ports_file.toUtf8());

    tw::logging::setup();  // as the application runs: its log on standard error
    QApplication app(argc, argv);
    AutoTheme::install(app);

    QProcess sim;
    sim.start(QStringLiteral(TW_SIM_PATH),
              {"--ports-file", ports_file, "--baud", "921600", "--latency-ms", "16", "--exit-with-parent"});
    if (!sim.waitForStarted() || !sim.waitForReadyRead(10000)) {
        std::fprintf(stderr, "trailwren-sim did not start\n");
        return 1;
    }

    NobodyAnswers nobody;
    set_dialog_responder(&nobody);
    const QStringList tty = QDir("/sys/class/tty").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    std::printf("idle window, %lld tty devices in /sys/class/tty, a virtual tracker listed, %.0f s a phase\n",
                static_cast<long long>(tty.size()), seconds);
    int code = 0;
    {
        MainWindow window;
        window.show();
        if (!wait_until([&] { return window.ui()->comboBoxPorts->count() > 2; }, 10000)) {
            std::fprintf(stderr, "the tracker was not listed\n");
            return 1;
        }
        run_loop_for(5000);  // past start-up and the port scan's first settling scans
        measure("not connected", seconds);

        window.port_selected(2);
        if (!wait_until([&] { return window.state() == CONNECTED_IDLE; }, 60000)) {
            std::fprintf(stderr, "the window did not connect\n");
            code = 1;
        } else {
            run_loop_for(5000);  // the configuration read after connecting
            measure("connected", seconds);
        }
        window.close();
    }
    set_dialog_responder(nullptr);
    sim.terminate();
    sim.waitForFinished(5000);
    return code;
}

#else

int main() {
    std::printf("bench_idle measures through getrusage and /proc: Linux only\n");
    return 0;
}

#endif
