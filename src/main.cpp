#include "gui/app_resources.h"
#include "gui/gui_defaults.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "support/app_paths.h"
#include "support/internal_tool.h"
#include "support/logging.h"

#include <QApplication>
#include <QFile>

namespace {
// The shipped VERSION file's text, as the window's title shows it; empty when it cannot be read.
QString shipped_version() {
    QFile file(resource_path(QStringLiteral("VERSION")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}
}  // namespace

int main(int argc, char** argv) {
    if (is_internal_tool_command(argc, argv)) return run_internal_tool(argc, argv);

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
