// trailwren-desktop's own options: --help and --version answer without a window system (no
// display here, and the xcb platform, which would end the program if a window were made).
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// status stays at -1 when the program crashed or did not finish in time, so a check for 0 fails
// for both.
struct Answer {
    int status = -1;
    QString out;
    QString err;
};

Answer run_desktop(const QStringList& args, const QString& state_home) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "xcb");
    // Moves the log folder into the caller's folder, which lets the test predict the path that
    // --help prints.
    env.insert("XDG_STATE_HOME", state_home);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TW_DESKTOP_PATH), args);
    Answer answer;
    // Also false when the program could not be started; the answer then keeps its -1 and empty
    // texts.
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return answer;
    }
    // exitCode() means something only after a normal exit.
    answer.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    answer.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    answer.err = QString::fromLocal8Bit(p.readAllStandardError());
    return answer;
}

}  // namespace

class TestAppCommandLine : public QObject {
    Q_OBJECT

private slots:
    void help_and_version_without_a_window_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("first_line");
        // The expected version comes from the build's own VERSION file, so a new version needs no
        // edit here.
        QFile version_file(QStringLiteral(TW_BUILD_BIN_DIR "/VERSION"));
        QVERIFY(version_file.open(QIODevice::ReadOnly));
        const QString version = "trailwren-desktop " + QString::fromUtf8(version_file.readAll()).trimmed();
        const QString usage = "Usage: trailwren-desktop [options] [Qt options]";
        QTest::newRow("--help") << QStringList{"--help"} << usage;
        QTest::newRow("-h") << QStringList{"-h"} << usage;
        QTest::newRow("--version") << QStringList{"--version"} << version;
        // Here -v follows a Qt option with a value of its own, "Fusion", and must still be
        // recognised.
        QTest::newRow("after a Qt option") << QStringList{"-style", "Fusion", "-v"} << version;
    }

    void help_and_version_without_a_window() {
        QFETCH(QStringList, args);
        QFETCH(QString, first_line);
        QTemporaryDir state;
        const Answer answer = run_desktop(args, state.path());
        QVERIFY2(answer.status == 0, qPrintable(QString("status %1: %2").arg(answer.status).arg(answer.err)));
        // Compares the first line only, which leaves the rest of the help free to change.
        QCOMPARE(answer.out.section('\n', 0, 0), first_line);
        if (first_line.startsWith("Usage"))  // the help names the log file where this run would write it
            QVERIFY2(answer.out.contains(
                         "Log file: " + QDir(state.path()).filePath("trailwren-desktop/trailwren-desktop.log") + "\n"),
                     qPrintable(answer.out));
        // A warning on standard error fails the run even when its status is 0.
        QVERIFY2(answer.err.isEmpty(), qPrintable(answer.err));
    }
};

QTEST_GUILESS_MAIN(TestAppCommandLine)
#include "test_app_command_line.moc"
