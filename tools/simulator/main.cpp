// trailwren-sim: a virtual TrailWren tracker on a pseudo-terminal (see README.md).

#include "scenario.h"
#include "sim_log.h"
#include "virtual_tracker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// The signal handler writes to end 1 and the event loop watches end 0, which moves the shutdown
// out of signal context.
int g_signal_pipe[2] = {-1, -1};

// Inside a signal handler just async-signal-safe calls are allowed; write() is one,
// QCoreApplication::quit() is not.
void on_signal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("trailwren-sim");

    QCommandLineParser parser;
    parser.setApplicationDescription("A virtual TrailWren tracker on a pseudo-terminal.");
    parser.addHelpOption();
    const QCommandLineOption ports_opt("ports-file", "Virtual ports file (default: $TRAILWREN_VIRTUAL_PORTS).", "PATH");
    const QCommandLineOption serial_opt("serial", "USB serial number (default: the scenario's, TW000001).", "SERIAL");
    const QCommandLineOption scenario_opt("scenario", "Scenario JSON file.", "FILE");
    const QCommandLineOption control_opt("control", "UART switch socket (default: SERIAL.ctl beside the ports file).",
                                         "PATH");
    const QCommandLineOption baud_opt("baud", "Pace bytes at this UART rate (default: no pacing).", "N");
    const QCommandLineOption latency_opt("latency-ms", "Hold each response back this long.", "MS");
    const QCommandLineOption fixed_latency_opt(
        "latency-fixed", "Refuse the low latency request, as a driver that keeps its timer does.");
    const QCommandLineOption parent_opt("exit-with-parent", "End when the starting process ends.");
    const QCommandLineOption trace_opt("trace", "One line on stderr per request, console input, reset and switch.");
    parser.addOptions({ports_opt, serial_opt, scenario_opt, control_opt, baud_opt, latency_opt, fixed_latency_opt,
                       parent_opt, trace_opt});
    parser.process(app);

    if (parser.isSet(parent_opt)) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() == 1) return 0;  // the parent is already gone
    }
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up is not our end

    QString ports_file = parser.value(ports_opt);
    if (ports_file.isEmpty()) ports_file = qEnvironmentVariable("TRAILWREN_VIRTUAL_PORTS");
    if (ports_file.isEmpty()) {
        qCCritical(sim::sim_log, "no ports file: give --ports-file or set TRAILWREN_VIRTUAL_PORTS");
        return 2;
    }
    ports_file = QFileInfo(ports_file).absoluteFilePath();

    sim::Scenario scenario;
    try {
        scenario = parser.isSet(scenario_opt) ? sim::Scenario::from_file(parser.value(scenario_opt))
                                              : sim::Scenario::defaults();
    } catch (const std::exception& e) {
        qCCritical(sim::sim_log, "%s", e.what());
        return 2;
    }
    if (parser.isSet(serial_opt)) scenario.serial = parser.value(serial_opt);

    sim::LinkOptions link;
    link.trace = parser.isSet(trace_opt);
    link.latency_fixed = parser.isSet(fixed_latency_opt);
    bool ok = true;
    if (parser.isSet(baud_opt)) link.baud = parser.value(baud_opt).toInt(&ok);
    if (ok && parser.isSet(latency_opt)) link.latency_ms = parser.value(latency_opt).toInt(&ok);
    if (!ok || link.baud < 0 || link.latency_ms < 0) {
        qCCritical(sim::sim_log, "--baud and --latency-ms take non-negative numbers");
        return 2;
    }

    QString control = parser.value(control_opt);
    if (control.isEmpty()) control = QFileInfo(ports_file).absoluteDir().filePath(scenario.serial + ".ctl");

    if (::pipe(g_signal_pipe) != 0) return 1;
    QSocketNotifier signal_notifier(g_signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(&signal_notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGHUP, on_signal);

    sim::VirtualTracker tracker(scenario, ports_file, control, link);
    QString error;
    if (!tracker.start(&error)) {
        qCCritical(sim::sim_log, "%s", qPrintable(error));
        return 1;
    }
    std::printf("%s %s\n", qPrintable(scenario.serial), qPrintable(tracker.port_name()));
    std::fflush(stdout);
    const int rc = app.exec();
    tracker.stop();
    return rc;
}
