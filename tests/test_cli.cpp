// trailwren-cli against the virtual tracker: every sub-command, its output and exit status.

#include "support/cli_run.h"
#include "support/sim_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

namespace {

using Run = CliRun;

Run cli(const QStringList& args, int timeout_ms = 60000) { return run_cli(args, timeout_ms); }

QString image(const char* name) { return QStringLiteral(TW_FIXTURES_DIR "/images/") + name; }

}  // namespace

class TestCli : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(_sim.start(), qPrintable(_sim.error())); }

    void sub_commands_data();
    void sub_commands();
    void upload_then_confirm_then_reset();
    void unreachable_devices_data();
    void unreachable_devices();
    void misbehaving_devices_data();
    void misbehaving_devices();

private:
    SimProcess _sim;
};

void TestCli::sub_commands_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("stdout_has");
    QTest::addColumn<QString>("stderr_has");
    QTest::newRow("echo") << QStringList{"echo", "hello", "there"} << 0 << "hello there\n"
                          << "";
    QTest::newRow("echo json") << QStringList{"--json", "echo", "hi"} << 0 << "{\"r\": \"hi\"}"
                               << "";
    QTest::newRow("params json") << QStringList{"params", "--json"} << 0 << "{\"buf_size\": 1024, \"buf_count\": 4}"
                                 << "";
    QTest::newRow("images") << QStringList{"images"} << 0 << "image 0 slot 0: version 1.3.0"
                            << "";
    QTest::newRow("stat in device order") << QStringList{"stat", "qvl_capabilities", "--json"} << 0
                                          << "\"fields\": {\"modem_version\": 1, \"modem_delta_update\": 1"
                                          << "";
    QTest::newRow("stat unknown group") << QStringList{"stat", "nope"} << 5 << ""
                                        << "error: rc=5";
    QTest::newRow("shell") << QStringList{"shell", "modem version"} << 0 << "nrf9151-ntn_1.0.1"
                           << "";
    QTest::newRow("shell non-zero ret") << QStringList{"shell", "bogus"} << 6 << "command not found"
                                        << "returned -8";
    QTest::newRow("fs-upload") << QStringList{"fs-upload", image("app_1.0.0.bin"), "/ext/ni.bin"} << 0
                               << "Uploaded 21032 bytes to /ext/ni.bin"
                               << "100% (21032/21032 bytes";
    QTest::newRow("upload refuses a non-image") << QStringList{"upload", image("bad_magic.bin")} << 2 << ""
                                                << "wrong magic";
    QTest::newRow("confirm needs a hash") << QStringList{"confirm", "abc"} << 2 << ""
                                          << "64 hexadecimal digits";
    QTest::newRow("confirm unknown hash") << QStringList{"confirm", QString(64, 'e')} << 5 << ""
                                          << "rc=5";
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << 2 << ""
                                     << "unknown command";
}

void TestCli::sub_commands() {
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, stdout_has);
    QFETCH(QString, stderr_has);
    const Run r = cli(QStringList{"--port", _sim.port()} + args);
    QVERIFY2(r.status == status, qPrintable(QString("status %1, stderr: %2").arg(r.status).arg(r.err)));
    QVERIFY2(r.out.contains(stdout_has), qPrintable(r.out));
    QVERIFY2(r.err.contains(stderr_has), qPrintable(r.err));
    if (status != 0) QCOMPARE(r.err.count('\n'), r.err.contains('%') ? 2 : 1);  // one line of error
}

void TestCli::upload_then_confirm_then_reset() {
    SimProcess sim;
    QVERIFY2(sim.start({{"reset_quiet_ms", 100}}), qPrintable(sim.error()));
    const QStringList port{"--port", sim.port()};
    const QString hash = "cafdcc11926a77687d7c749fc3d356d99c6e59587a19723f072c1a148ab9323f";  // manifest
    const Run up = cli(port + QStringList{"upload", image("app_1.2.3+45.bin"), "--json"});
    QCOMPARE(up.status, 0);
    QCOMPARE(QJsonDocument::fromJson(up.out.toUtf8())["bytes"].toInt(), 21032);
    const Run confirm = cli(port + QStringList{"confirm", hash, "--json"});
    QCOMPARE(confirm.status, 0);
    const QJsonArray images = QJsonDocument::fromJson(confirm.out.toUtf8())["images"].toArray();
    QCOMPARE(images.size(), 2);
    QCOMPARE(images[1].toObject()["hash"].toString(), hash);
    QVERIFY(images[1].toObject()["pending"].toBool());
    QCOMPARE(cli(port + QStringList{"reset"}).status, 0);
    Run after;
    QTRY_VERIFY_WITH_TIMEOUT((after = cli(port + QStringList{"images"})).status == 0, 10000);
    QVERIFY2(after.out.startsWith("image 0 slot 0: version 1.2.3.45\n  hash " + hash), qPrintable(after.out));
}

void TestCli::unreachable_devices_data() {
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("stderr_has");
    QTest::newRow("no such port") << false << 3 << "/dev/ttyNOPE";
    QTest::newRow("silent device") << true << 4 << "no answer from the device";
}

void TestCli::unreachable_devices() {
    QFETCH(bool, silent);
    QFETCH(int, status);
    QFETCH(QString, stderr_has);
    SimProcess sim;
    QString port = "/dev/ttyNOPE";
    if (silent) {
        QVERIFY2(sim.start({{"faults", QJsonObject{{"silent", true}}}}), qPrintable(sim.error()));
        port = sim.port();
    }
    const Run r = cli({"--port", port, "--timeout", "0.5", "echo", "x"});
    QCOMPARE(r.status, status);
    QVERIFY2(r.err.contains(stderr_has), qPrintable(r.err));
    QCOMPARE(r.err.count('\n'), 1);
    QVERIFY(r.out.isEmpty());
}

void TestCli::misbehaving_devices_data() {
    QTest::addColumn<QJsonObject>("scenario");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("stderr_has");
    const QString app = image("app_1.2.3+45.bin");
    QTest::newRow("wrong echo") << QJsonObject{{"echo_reply", "something else"}} << QStringList{"echo", "hi"} << 5
                                << "the device echoed \"something else\" instead of \"hi\"";
    QTest::newRow("port vanishes mid-upload")
        << QJsonObject{{"faults", QJsonObject{{"vanish_at_offset", 8000}}}} << QStringList{"upload", app} << 3
        << "the device went away (port closed or unplugged)";
    // The device finished; the image state shows it.
    QTest::newRow("answer to the last chunk lost")
        << QJsonObject{{"faults", QJsonObject{{"lost_last_answers", 1}}}} << QStringList{"upload", app} << 0 << "";
    // Each chunk waits --timeout, not a minute, before it is sent again.
    QTest::newRow("answer to the last file chunk lost")
        << QJsonObject{{"faults", QJsonObject{{"lost_last_answers", 1}}}}
        << QStringList{"fs-upload", app, "/ext/ni.bin"} << 0 << "";
}

void TestCli::misbehaving_devices() {
    QFETCH(QJsonObject, scenario);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, stderr_has);
    SimProcess sim;
    QVERIFY2(sim.start(scenario), qPrintable(sim.error()));
    const Run r = cli(QStringList{"--port", sim.port(), "--timeout", "0.5", "--quiet"} + args, 20000);
    QVERIFY2(r.status == status, qPrintable(QString("status %1, stderr: %2").arg(r.status).arg(r.err)));
    QVERIFY2(r.err.contains(stderr_has, Qt::CaseInsensitive), qPrintable(r.err));
    if (status == 0) QVERIFY2(r.out.startsWith("Uploaded 21032 bytes"), qPrintable(r.out));
    else QCOMPARE(r.err.count('\n'), 1);
}

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
