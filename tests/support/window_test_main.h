#pragma once
// The main() of the window tests (tests only): the application's settings in a private
// temporary folder, so the user's own stay untouched; optionally a private temporary folder
// (unpacked packages can be counted) and an empty virtual ports file (no other tracker shows up).

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

struct WindowTestHome {
    bool private_tmp = false;
    bool no_virtual_ports = false;
};

template <class Test>
int run_window_test(int argc, char** argv, WindowTestHome home = {}) {
    QTemporaryDir sandbox;
    if (!sandbox.isValid()) return 1;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(sandbox.filePath("config")));
    if (home.private_tmp) {
        const QString tmp = sandbox.filePath("tmp");
        QDir().mkpath(tmp);
        qputenv("TMPDIR", QFile::encodeName(tmp));
    }
    if (home.no_virtual_ports) qputenv("TRAILWREN_VIRTUAL_PORTS", QFile::encodeName(sandbox.filePath("no_ports.json")));
    QApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}
