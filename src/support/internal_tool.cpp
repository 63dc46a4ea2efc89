/*
 * Takes a tool path and its arguments from the command line, runs the tool and blocks until it
 * ends. run_internal_tool() checks only the argument count, so the command word is to be tested
 * first with is_internal_tool_command().
 */
#include "support/internal_tool.h"

#include <QProcess>
#include <cstdio>
#include <cstring>

bool is_internal_tool_command(int argc, char** argv) {
    return argc >= 2 && std::strcmp(argv[1], INTERNAL_TOOL_COMMAND) == 0;
}

int run_internal_tool(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "%s: no tool given\n", INTERNAL_TOOL_COMMAND);
        return 1;
    }
    const QString tool = QString::fromLocal8Bit(argv[2]);
    QStringList arguments;
    for (int i = 3; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);

    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start(tool, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        std::fprintf(stderr, "%s: cannot start %s: %s\n", INTERNAL_TOOL_COMMAND, argv[2],
                     qPrintable(process.errorString()));
        return 1;
    }
    // With -1 the wait has no limit; QProcess would otherwise give up after 30 seconds.
    process.waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit) return 1;
    return process.exitCode();
}
