#include "gui/about_box.h"
#include "gui/app_resources.h"
#include "gui/gui_defaults.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "support/internal_tool.h"
#include "support/logging.h"

#include <QApplication>
#include <QDir>

#include <cstdio>
#include <cstring>

namespace {

enum class EarlyAnswer { None, Help, Version };

// --help and --version are answered before any window system is reached, so that they work
// without a display (over ssh, in a script). Qt's own options may come before them.
EarlyAnswer early_answer(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return EarlyAnswer::Help;
        if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--version") == 0) return EarlyAnswer::Version;
    }
    return EarlyAnswer::None;
}

QString help_text() {
    const QString log_file = QDir(tw::logging::default_log_folder()).filePath(tw::logging::LOG_FILE_NAME);
    return QStringLiteral(
               "Usage: trailwren-desktop [options] [Qt options]\n"
               "%1: the service tool for Quorvel TrailWren asset trackers. It lists the trackers\n"
               "plugged in over USB, connects to one, and updates its device, BLE and modem firmware, its\n"
               "network info and its configuration.\n\n"
               "Options:\n"
               "  -h, --help     Show this help.\n"
               "  -v, --version  Show the program's version.\n"
               "Otherwise only Qt's own options, for example -platform offscreen or -style Fusion.\n\n"
               "Log file: %2\n"
               "  (also on standard error; the %3 runs before are kept beside it, %4.1 the latest)\n"
               "For scripts and production lines: trailwren-cli --help.\n")
        .arg(APP_NAME, log_file)
        .arg(tw::logging::LogRotation{}.kept_files)
        .arg(tw::logging::LOG_FILE_NAME);
}

int answer_early(int argc, char** argv, EarlyAnswer answer) {
    // A core application only: where the data folder and the log folder are, and no window system.
    QCoreApplication core(argc, argv);
    if (answer == EarlyAnswer::Help) {
        std::fputs(help_text().toLocal8Bit().constData(), stdout);
        return 0;
    }
    const QString version = shipped_version();
    if (version.isEmpty()) {
        std::fputs("trailwren-desktop: cannot read the VERSION file\n", stderr);
        return 1;
    }
    std::fputs(("trailwren-desktop " + version + QLatin1Char('\n')).toLocal8Bit().constData(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (is_internal_tool_command(argc, argv)) return run_internal_tool(argc, argv);
    if (const EarlyAnswer answer = early_answer(argc, argv); answer != EarlyAnswer::None)
        return answer_early(argc, argv, answer);

    tw::logging::setup();
    QApplication app(argc, argv);
    tw::logging::describe_run(APP_NAME + QLatin1Char(' ') + shipped_version(), QStringLiteral("window"));
    const QString log_folder = tw::logging::default_log_folder();
    if (const QString failure = tw::logging::open_rotating_log(log_folder); !failure.isEmpty())
        tw::Logger(QStringLiteral("MainWindow"))
            .warning(QStringLiteral("No log file in %1: %2").arg(log_folder, failure));
    AutoTheme::install(app);
    QApplication::setWindowIcon(app_icon());
    // QCoro runs coroutines started from slots on this (the GUI) thread's event loop: each
    // co_await resumes from the loop, so nothing more is needed to bind it.
    MainWindow window;
    window.show();
    QApplication::exec();
    return 0;
}
