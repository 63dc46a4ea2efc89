#pragma once
// Runs the built trailwren-cli as a child process and collects what it wrote.

#include <QProcess>
#include <QString>
#include <QStringList>

struct CliRun {
    int status = -1;  // -1: it crashed or did not end in time
    QString out;
    QString err;
};

inline CliRun run_cli(const QStringList& args, int timeout_ms = 60000) {
    QProcess p;
    p.start(QStringLiteral(TW_CLI_PATH), args);
    CliRun r;
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}
