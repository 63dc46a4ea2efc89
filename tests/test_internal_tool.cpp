// The executable's internal-tool mode: what the tool receives, what comes back, and that the
// command word counts only in first place.
#include <QProcess>
#include <QTest>

namespace {

const QString APP = QStringLiteral(TW_BUILD_BIN_DIR "/trailwren-desktop");

struct Run {
    int status = -1;
    QByteArray out, err;
};

Run run_app(const QStringList& arguments, const QByteArray& input = {},
            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(APP, arguments);
    if (!app.waitForStarted(30000)) return {};
    app.write(input);
    app.closeWriteChannel();
    if (!app.waitForFinished(60000)) {
        app.kill();
        app.waitForFinished();
        return {};
    }
    Run run;
    run.status = app.exitStatus() == QProcess::NormalExit ? app.exitCode() : -2;
    run.out = app.readAllStandardOutput();
    run.err = app.readAllStandardError();
    return run;
}

}  // namespace

class TestInternalTool : public QObject {
    Q_OBJECT
private slots:
    void exit_status_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::newRow("tool ends normally") << QStringList{"run-internal-tool", "/bin/sh", "-c", "exit 0"} << 0;
        QTest::newRow("tool exits with 3") << QStringList{"run-internal-tool", "/bin/sh", "-c", "exit 3"} << 3;
        QTest::newRow("tool crashes") << QStringList{"run-internal-tool", "/bin/sh", "-c", "kill -SEGV $$"} << 1;
        QTest::newRow("tool missing") << QStringList{"run-internal-tool", "/nonexistent/network_info"} << 1;
        QTest::newRow("no tool path") << QStringList{"run-internal-tool"} << 1;
    }
    void exit_status() {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QCOMPARE(run_app(arguments).status, status);
    }

    void arguments_and_streams_pass_through() {
        const Run run =
            run_app({"run-internal-tool", "/bin/sh", "-c",
                     "printf '%s|' \"$0\" \"$@\"; read line; printf '<%s>' \"$line\"; printf 'to stderr' >&2", "tool",
                     "--output", "/tmp/with blank/network_info.hex", "run-internal-tool"},
                    "from stdin\n");
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out, QByteArray("tool|--output|/tmp/with blank/network_info.hex|run-internal-tool|<from stdin>"));
        // Nothing of the application's own: no log lines, no Qt messages.
        QCOMPARE(run.err, QByteArray("to stderr"));
    }

    // In second place the word is an ordinary argument: the normal mode starts, which here
    // fails at once for want of a usable display platform, and the tool never runs.
    void command_word_only_in_first_place() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "no-such-platform");
        const Run run = run_app({"--some-arg", "run-internal-tool", "/bin/sh", "-c", "echo ran"}, {}, env);
        QVERIFY(!run.out.contains("ran"));
        QVERIFY2(run.err.contains("no-such-platform"), run.err.constData());
        QVERIFY(run.status != 0);
    }
};

QTEST_GUILESS_MAIN(TestInternalTool)
#include "test_internal_tool.moc"
