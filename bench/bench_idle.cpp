// What the open window costs while nothing happens: the scheduler time of all the process's
// threads (/proc/self/task/*/schedstat, nanoseconds on the CPU) over a quiet stretch, and its
// resident memory, with a virtual tracker listed, first not connected, then connected. The real
// window, offscreen; settings go to a temporary directory. Goal: at most 0.1 % of one core.
//   bench_idle [SECONDS per phase, default 30]

#include "gui/common_dialogs.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "support/logging.h"

#include <QApplication>
#include <QComboBox>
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

namespace {

// Every box is closed as if by Escape, as nobody sits at the bench.
class NobodyAnswers final : public DialogResponder {
public:
    QAbstractButton* answer(QMessageBox&) override { return nullptr; }
};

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

struct ThreadTime {
    QString name;
    qint64 run_ns = 0;  // time on the CPU since the thread began
};

// Every thread of the process, by id. A thread that ends during a phase takes its time along;
// the workers and Qt's own threads live as long as the window.
QMap<QString, ThreadTime> thread_times() {
    QMap<QString, ThreadTime> times;
    const QStringList tids = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& tid : tids) {
        QFile schedstat("/proc/self/task/" + tid + "/schedstat");
        QFile comm("/proc/self/task/" + tid + "/comm");
        if (!schedstat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly)) continue;
        times[tid] = {QString::fromUtf8(comm.readAll().trimmed()),
                      schedstat.readAll().split(' ').value(0).toLongLong()};
    }
    return times;
}

// Runs the event loop for `seconds` and prints what the process used meanwhile.
void measure(const char* phase, double seconds) {
    const QMap<QString, ThreadTime> before = thread_times();
    QElapsedTimer wall;
    wall.start();
    run_loop_for(int(seconds * 1000));
    const QMap<QString, ThreadTime> after = thread_times();
    const double elapsed = wall.nsecsElapsed() / 1e9;
    qint64 total_ns = 0;
    QStringList lines;
    for (auto it = after.begin(); it != after.end(); ++it) {
        const qint64 used = it->run_ns - before.value(it.key()).run_ns;
        total_ns += used;
        if (used > 0)
            lines << QString::asprintf("    thread %-24s %8.4f s",
                                       qPrintable(QStringLiteral("%1 (%2)").arg(it->name, it.key())), used / 1e9);
    }
    std::printf("%-14s %5.1f s: scheduler time %7.4f s = %6.3f %% of one core; RSS %5.1f MB now, %5.1f MB peak\n",
                phase, elapsed, total_ns / 1e9, 100 * total_ns / 1e9 / elapsed, rss_mb(), peak_rss_mb());
    for (const QString& line : lines) std::printf("%s\n", qPrintable(line));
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
    const double seconds = argc > 1 ? std::max(1.0, QByteArray(argv[1]).toDouble()) : 30.0;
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
        auto* const ports = window.findChild<QComboBox*>(QStringLiteral("comboBoxPorts"));
        if (!ports || !wait_until([&] { return ports->count() > 2; }, 10000)) {
            std::fprintf(stderr, "the tracker was not listed\n");
            return 1;
        }
        run_loop_for(5000);  // past start-up and the port scan's first settling scans
        measure("not connected", seconds);

        ports->setCurrentIndex(2);
        emit ports->activated(2);  // what the user's choice in the list reports
        if (!wait_until([&] { return window.state() == UIState::ConnectedIdle; }, 60000)) {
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
