// trailwren-cli update against virtual trackers: several trackers on one ports file, each on
// its own UART switch; a failing tracker does not stop the others; skipped trackers; files
// checked before any tracker is touched; Ctrl-C at a chunk boundary. Fixed waits run at 1 %
// (the command's hidden --time-scale).

#include "support/cli_run.h"
#include "support/sim_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// The trailing slash is part of the value, so a test appends a bare file name to it.
// TW_FIXTURES_DIR has to be a string literal macro, because it is joined to "/images/" by the
// preprocessor's literal concatenation.
const QString IMAGES = QStringLiteral(TW_FIXTURES_DIR "/images/");
// Appended to the `update` runs. The plain `images` command in running_version() goes without it.
const QStringList FAST{"--time-scale", "0.01"};

using Run = CliRun;

// The default limit of 90 s covers a whole update at the shortened waits.
Run cli(const QStringList& args, int timeout_ms = 90000) { return run_cli(args, timeout_ms); }

// The tracker's entry of the summary document, by serial number.
QJsonObject tracker(const QJsonDocument& summary, const QString& serial) {
    // An unknown serial, or output that did not parse as JSON, ends in the empty object. Every
    // lookup on that gives an empty string, so a test then fails in its QCOMPARE and does not
    // crash.
    for (const QJsonValue& v : summary["trackers"].toArray())
        if (v["serial"].toString() == serial) return v.toObject();
    return {};
}

// Reads versions.<component>.<which>, for example versions.device_fw.old. A level that is absent
// reads as an empty string.
QString version(const QJsonObject& entry, const char* component, const char* which) {
    return entry["versions"][QLatin1String(component)][QLatin1String(which)].toString();
}

// What the tracker's own nRF9151 runs in slot 0, read by the plain SMP command.
QString running_version(const QString& port) {
    // This is a separate run of the command on the tracker's own port, so its answer does not
    // depend on what the update's summary claims.
    const Run r = cli({"--port", port, "--json", "images"});
    for (const QJsonValue& v : QJsonDocument::fromJson(r.out.toUtf8())["images"].toArray())
        if (v["slot"].toInt() == 0) return v["version"].toString();
    // The error text takes the place of the version, so a failed comparison shows why the tracker
    // gave none.
    return "no answer: " + r.err;
}

// The cast gives QCOMPARE an int to set against the int literals, whatever integer type
// QString::count returns.
int count(const QString& text, const QString& what) { return int(text.count(what)); }

}  // namespace

class TestCliFleet : public QObject {
    Q_OBJECT

private slots:
    void one_failing_tracker_leaves_the_other_to_succeed();
    void refusals_before_any_tracker_is_touched_data();
    void refusals_before_any_tracker_is_touched();
    void tracker_on_the_requested_image_is_skipped_unless_forced();
    void ctrl_c_stops_an_upload_at_a_chunk_boundary();
    void tracker_unplugged_mid_upload_fails_as_a_port();
    void downgrade_refused_unless_allowed();
    void build_numbered_image_data();
    void build_numbered_image();
    void fixed_waits_option_data();
    void fixed_waits_option();
};

void TestCliFleet::one_failing_tracker_leaves_the_other_to_succeed() {
    SimProcess good;
    QVERIFY2(good.start({}, {"--serial", "TW000001", "--trace"}), qPrintable(good.error()));
    SimProcess bad(good.ports_file());
    QVERIFY2(
        bad.start(QJsonObject{{"user", QJsonObject{{"upload_failures", 1000}}}}, {"--serial", "TW000002", "--trace"}),
        qPrintable(bad.error()));
    good.export_ports_env();
    QTemporaryDir logs;

    const Run r = cli(QStringList{"update", "--all", "--device-fw", IMAGES + "app_2.0.1.bin", "--ble-fw",
                                  IMAGES + "app_1.1.0.bin", "--json", "--log-dir", logs.path()} +
                      FAST);
    QCOMPARE(r.status, 7);
    // Standard output holds the one document and nothing else (no diagnostic lines).
    QJsonParseError error;
    const QJsonDocument summary = QJsonDocument::fromJson(r.out.toUtf8(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(r.out));
    QCOMPARE(summary["exit_status"].toInt(), 7);
    QCOMPARE(summary["trackers"].toArray().size(), 2);

    const QJsonObject ok = tracker(summary, "TW000001");
    QCOMPARE(ok["result"].toString(), "succeeded");
    QCOMPARE(version(ok, "device_fw", "old"), "1.3.0");
    QCOMPARE(version(ok, "device_fw", "new"), "2.0.1");
    QCOMPARE(version(ok, "ble_fw", "old"), "1.0.0");
    QCOMPARE(version(ok, "ble_fw", "new"), "1.1.0");
    const QJsonObject failed = tracker(summary, "TW000002");
    QCOMPARE(failed["result"].toString(), "failed");
    QCOMPARE(failed["message"].toString(), "Something went wrong. Please try again");
    QVERIFY2(failed["cause"].toString().contains("simulated flash write failure"),
             qPrintable(failed["cause"].toString()));
    QCOMPARE(version(failed, "device_fw", "new"), "1.3.0");
    // Standard error is no terminal here: each wait after a reset is one plain line with its bound.
    static const QRegularExpression reset_wait(
        "^TW000001 .* - waiting for the tracker to restart.* \\(up to \\d+ s\\)$", QRegularExpression::MultilineOption);
    QVERIFY2(reset_wait.match(r.err).hasMatch(), qPrintable(r.err));

    // Each tracker, asked on its own port, runs what the summary says.
    QCOMPARE(running_version(good.port()), "2.0.1");
    QCOMPARE(running_version(bad.port()), "1.3.0");

    // No switch crossed over: each simulator saw exactly its own tracker's switches (connect:
    // nRF9151, BLE, nRF9151; the good one's BLE step: BLE and back), and each log file names
    // only its own tracker.
    QCOMPARE(count(QString::fromUtf8(good.stderr_text()), "UART switched to"), 5);
    QCOMPARE(count(QString::fromUtf8(bad.stderr_text()), "UART switched to"), 3);
    for (const QString& serial : {QStringLiteral("TW000001"), QStringLiteral("TW000002")}) {
        QFile log(logs.filePath(serial + ".log"));
        QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(log.fileName()));
        const QString text = QString::fromUtf8(log.readAll());
        const QString other = serial == "TW000001" ? "TW000002" : "TW000001";
        QVERIFY(text.contains("Switching virtual tracker " + serial));
        QVERIFY2(!text.contains(other), qPrintable(text));
        QVERIFY(text.contains("INFO:DeviceManagerWorker:(1/2 - Device firmware) - Uploading firmware"));
    }
}

// Each row is a command line, its exit status and a piece of the error text. Status 2 stands for a
// bad command line or file, status 3 for a selection that matches no tracker.
void TestCliFleet::refusals_before_any_tracker_is_touched_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("stderr_has");
    // A usable image, so that a row which includes it is refused for its other arguments.
    const QString good_image = IMAGES + "app_2.0.1.bin";
    QTest::newRow("no selection") << QStringList{"--device-fw", good_image} << 2 << "one of --all";
    QTest::newRow("two selections") << QStringList{"--all", "--port", "/dev/x", "--device-fw", good_image} << 2
                                    << "one of --all";
    QTest::newRow("nothing to update") << QStringList{"--all"} << 2 << "nothing to update";
    // This row also names nothing to update. The expected text fixes that the unknown option is
    // what gets reported.
    QTest::newRow("unknown option") << QStringList{"--all", "--frobnicate"} << 2 << "frobnicate";
    QTest::newRow("bad parallel") << QStringList{"--all", "--device-fw", good_image, "--parallel", "0"} << 2
                                  << "--parallel";
    // The first image is usable and the second is not, so the refusal depends on every file being
    // checked before the first upload.
    QTest::newRow("corrupt image") << QStringList{"--all", "--device-fw", good_image, "--ble-fw",
                                                  IMAGES + "bad_magic.bin"}
                                   << 2 << "is not a valid MCUboot image";
    QTest::newRow("missing network info")
        << QStringList{"--all", "--network-info", "/nonexistent/ni.bin"} << 2 << "/nonexistent/ni.bin";
    QTest::newRow("modem file of the wrong kind")
        << QStringList{"--all", "--modem-fw", IMAGES + "app_1.0.0.bin"} << 2 << "does not look like a supported modem";
    QTest::newRow("unknown serial") << QStringList{"--serial", "TW999999", "--device-fw", good_image} << 3
                                    << "no tracker with serial number TW999999";
    QTest::newRow("unknown port") << QStringList{"--port", "/dev/tw-none", "--device-fw", good_image} << 3
                                  << "no tracker found on port /dev/tw-none";
}

// A simulator is running for every row, so that a request sent too early has somewhere to arrive
// and leaves a mark in the trace.
void TestCliFleet::refusals_before_any_tracker_is_touched() {
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, stderr_has);
    SimProcess sim;
    // Without --trace the simulator would not write out its requests, and the last check below
    // would prove nothing.
    QVERIFY2(sim.start({}, {"--trace"}), qPrintable(sim.error()));
    sim.export_ports_env();
    const Run r = cli(QStringList{"update"} + args + FAST);
    QCOMPARE(r.status, status);
    QVERIFY2(r.err.contains(stderr_has), qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
    // Holds for the unknown serial and port rows as well: the selection has to be settled without
    // asking the tracker.
    QVERIFY2(!sim.stderr_text().contains("request"), sim.stderr_text().constData());
}

void TestCliFleet::tracker_on_the_requested_image_is_skipped_unless_forced() {
    SimProcess sim;
    // The simulator starts on the very image that the update will ask for.
    QVERIFY2(sim.start(QJsonObject{{"user", QJsonObject{{"image_file", IMAGES + "app_2.0.1.bin"}}}}, {"--trace"}),
             qPrintable(sim.error()));
    sim.export_ports_env();
    const QStringList args =
        QStringList{"update", "--serial", sim.serial(), "--device-fw", IMAGES + "app_2.0.1.bin", "--json"} + FAST;

    const Run skipped = cli(args);
    // A skipped tracker counts as success.
    QCOMPARE(skipped.status, 0);
    const QJsonObject entry = tracker(QJsonDocument::fromJson(skipped.out.toUtf8()), sim.serial());
    QCOMPARE(entry["result"].toString(), "skipped");
    QCOMPARE(entry["message"].toString(), "device firmware already 2.0.1");
    // The trace keeps growing over both runs, so this check has to stand before the forced run,
    // which does upload.
    QVERIFY(!sim.stderr_text().contains("group 1 command 1"));  // no image upload

    const Run forced = cli(args + QStringList{"--force"});
    QCOMPARE(forced.status, 0);
    QCOMPARE(tracker(QJsonDocument::fromJson(forced.out.toUtf8()), sim.serial())["result"].toString(), "succeeded");
    QVERIFY(sim.stderr_text().contains("group 1 command 1"));
}

// Starts the command, sends SIGINT once the progress shows 10%, then checks that it ended by
// itself with a full summary and that the tracker was left as it was.
void TestCliFleet::ctrl_c_stops_an_upload_at_a_chunk_boundary() {
#ifndef Q_OS_UNIX
    QSKIP("sends SIGINT");
#else
    // A line at the tracker's real speed, so the 200 kB upload takes seconds.
    SimProcess sim;
    // At the usual ten bits a byte, 921600 baud carries 92,160 bytes a second, so 200,000 bytes
    // need more than 2 s even before the latency is added. That leaves time for the signal to land
    // between 10% and 100%.
    QVERIFY2(sim.start({}, {"--trace", "--baud", "921600", "--latency-ms", "16"}), qPrintable(sim.error()));
    sim.export_ports_env();
    // cli() hands back a finished run, while this test needs the process id during the run, so it
    // drives QProcess itself.
    QProcess p;
    // The image's 1.2.3 is older than the 1.3.0 the tracker runs. Without --allow-downgrade the
    // update would be refused before any upload.
    p.start(QStringLiteral(TW_CLI_PATH), QStringList{"update", "--all", "--device-fw", IMAGES + "app_200k_1.2.3+45.bin",
                                                     "--allow-downgrade", "--json"} +
                                             FAST);
    QString progress;
    // The macro evaluates its expression again and again. Each read empties the pipe, so the
    // pieces are gathered in `progress`, and a line split over two reads is still found.
    QTRY_VERIFY_WITH_TIMEOUT(
        (progress += QString::fromUtf8(p.readAllStandardError())).contains("Uploading firmware 10%"), 60000);
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(60000));
    // The process catches the signal and exits normally, with the same status as for a failed
    // tracker.
    QCOMPARE(p.exitCode(), 7);
    progress += QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(!progress.contains("Uploading firmware 100%"), qPrintable(progress));
    const QJsonDocument summary = QJsonDocument::fromJson(p.readAllStandardOutput());
    QVERIFY(summary["interrupted"].toBool());
    const QJsonObject entry = tracker(summary, sim.serial());
    QCOMPARE(entry["result"].toString(), "stopped");
    QVERIFY2(entry["message"].toString().startsWith("Update stopped before anything was applied"),
             qPrintable(entry["message"].toString()));

    // The upload ended early and nothing was marked: the tracker runs what it ran.
    const QString trace = QString::fromUtf8(sim.stderr_text());
    // Shows that the upload had really begun, so the next check is not met by a run that did
    // nothing.
    QVERIFY(trace.contains("group 1 command 1"));
    // In SMP, op 2 is a write and command 0 of the image group is the image state, so this line
    // would be the request that marks the new image for booting.
    QVERIFY2(!trace.contains("op 2 group 1 command 0"), qPrintable(trace.right(2000)));
    QCOMPARE(running_version(sim.port()), "1.3.0");
#endif
}

// The virtual tracker goes away in the middle of its upload: the run ends at once with exit 3
// and says what the tracker still runs.
void TestCliFleet::tracker_unplugged_mid_upload_fails_as_a_port() {
#ifndef Q_OS_UNIX
    QSKIP("sends SIGTERM");
#else
    SimProcess sim;
    QVERIFY2(sim.start({{"serial", "TW000077"}}, {"--baud", "921600", "--latency-ms", "16"}), qPrintable(sim.error()));
    sim.export_ports_env();
    QProcess p;
    p.start(QStringLiteral(TW_CLI_PATH), QStringList{"update", "--all", "--device-fw", IMAGES + "app_200k_1.2.3+45.bin",
                                                     "--allow-downgrade", "--json"} +
                                             FAST);
    QString progress;
    QTRY_VERIFY_WITH_TIMEOUT(
        (progress += QString::fromUtf8(p.readAllStandardError())).contains("Uploading firmware 10%"), 60000);
    QVERIFY(sim.process_id() > 0);
    ::kill(pid_t(sim.process_id()), SIGTERM);  // the simulator withdraws its port and ends
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 3);
    progress += QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(!progress.contains("Uploading firmware 100%"), qPrintable(progress));
    const QJsonDocument summary = QJsonDocument::fromJson(p.readAllStandardOutput());
    QCOMPARE(summary["exit_status"].toInt(), 3);
    const QJsonObject entry = tracker(summary, "TW000077");
    QCOMPARE(entry["result"].toString(), "failed");
    QCOMPARE(entry["message"].toString(),
             "The tracker TW000077 was unplugged; it still runs the firmware it ran before");
    QVERIFY2(entry["cause"].toString().contains("is gone"), qPrintable(entry["cause"].toString()));
#endif
}

// Also: the global options before the command (--json) and after it (--log-file).
void TestCliFleet::downgrade_refused_unless_allowed() {
    SimProcess sim;  // runs 1.3.0
    QVERIFY2(sim.start({}, {"--trace"}), qPrintable(sim.error()));
    sim.export_ports_env();
    QTemporaryDir dir;
    const QString log = dir.filePath("run.log");
    // Both runs share these arguments. The second only adds --allow-downgrade, so the flag alone
    // accounts for the different result.
    const QStringList args =
        QStringList{"--json",     "update", "--serial", sim.serial(), "--device-fw", IMAGES + "app_1.0.0.bin",
                    "--log-file", log} +
        FAST;

    const Run refused = cli(args);
    // A refused downgrade counts as a failed tracker, unlike the skipped one, which ends with
    // status 0.
    QCOMPARE(refused.status, 7);
    const QJsonObject entry = tracker(QJsonDocument::fromJson(refused.out.toUtf8()), sim.serial());
    QCOMPARE(entry["result"].toString(), "failed");
    QCOMPARE(entry["message"].toString(),
             "Not installing the older device firmware 1.0.0 over 1.3.0 without --allow-downgrade");
    QVERIFY(!sim.stderr_text().contains("group 1 command 1"));  // no image upload
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString lines = QString::fromUtf8(file.readAll());
    // The one file collects two sources: the worker's own lines, and the Fleet lines, which carry
    // the serial number. It is read before the second run, which is given the same path.
    QVERIFY2(lines.contains("INFO:DeviceManagerWorker:") &&
                 lines.contains("INFO:Fleet:" + sim.serial() + ": Not installing the older"),
             qPrintable(lines));

    const Run allowed = cli(args + QStringList{"--allow-downgrade"});
    QCOMPARE(allowed.status, 0);
    QCOMPARE(tracker(QJsonDocument::fromJson(allowed.out.toUtf8()), sim.serial())["result"].toString(), "succeeded");
    // Asks the tracker itself, so the older version is known to be running and not only reported.
    QCOMPARE(running_version(sim.port()), "1.0.0");
}

// An image with a build number against what the tracker lists: written as a fourth number, left
// out, or another build, under the same rules as the window's.
void TestCliFleet::build_numbered_image_data() {
    QTest::addColumn<QJsonObject>("user");  // the tracker's nRF9151 scenario
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("message");  // "" when not checked
    QTest::addColumn<QString>("old");      // the running version in the summary, shown as the file's
    const QString file = IMAGES + "app_1.2.3+45.bin";
    QTest::newRow("runs it, build as a fourth number") << QJsonObject{{"image_file", file}} << 0 << "skipped"
                                                       << "device firmware already 1.2.3+45"
                                                       << "1.2.3+45";
    QTest::newRow("runs it, build left out")
        << QJsonObject{{"images", QJsonArray{QJsonObject{
                                      {"file", file}, {"version", "1.2.3"}, {"confirmed", true}, {"active", true}}}}}
        << 0 << "skipped"
        << "device firmware already 1.2.3+45"
        << "1.2.3";
    QTest::newRow("newer build running")
        << QJsonObject{{"version", "1.2.3.46"}} << 7 << "failed"
        << "Not installing the older device firmware 1.2.3+45 over 1.2.3+46 without --allow-downgrade"
        << "1.2.3+46";
    QTest::newRow("same version, another image") << QJsonObject{{"version", "1.2.3.45"}} << 0 << "succeeded"
                                                 << ""
                                                 << "1.2.3+45";
}
void TestCliFleet::build_numbered_image() {
    QFETCH(QJsonObject, user);
    QFETCH(int, status);
    QFETCH(QString, result);
    QFETCH(QString, message);
    QFETCH(QString, old);
    SimProcess sim;
    QVERIFY2(sim.start(QJsonObject{{"user", user}}, {"--trace"}), qPrintable(sim.error()));
    sim.export_ports_env();

    const Run r = cli(
        QStringList{"update", "--serial", sim.serial(), "--device-fw", IMAGES + "app_1.2.3+45.bin", "--json"} + FAST);
    QCOMPARE(r.status, status);
    const QJsonObject entry = tracker(QJsonDocument::fromJson(r.out.toUtf8()), sim.serial());
    QCOMPARE(entry["result"].toString(), result);
    if (!message.isEmpty()) QCOMPARE(entry["message"].toString(), message);
    QCOMPARE(version(entry, "device_fw", "old"), old);
    // Only an install uploads the image.
    QCOMPARE(sim.stderr_text().contains("group 1 command 1"), result == "succeeded");
}

// The reconnect after a reset listens for the tracker's boot banner; --fixed-waits waits instead.
void TestCliFleet::fixed_waits_option_data() {
    QTest::addColumn<bool>("fixed");
    QTest::newRow("boot banner") << false;
    QTest::newRow("--fixed-waits") << true;
}
void TestCliFleet::fixed_waits_option() {
    QFETCH(bool, fixed);
    SimProcess sim;
    QVERIFY2(sim.start(), qPrintable(sim.error()));
    sim.export_ports_env();
    QTemporaryDir dir;
    const QString log = dir.filePath("run.log");
    QStringList args =
        QStringList{"update", "--all", "--device-fw", IMAGES + "app_2.0.1.bin", "--json", "--log-file", log} + FAST;
    // The switch is the only difference between the two rows, and the update has to succeed in
    // both.
    if (fixed) args << "--fixed-waits";
    const Run run = cli(args);
    QCOMPARE(run.status, 0);
    QCOMPARE(tracker(QJsonDocument::fromJson(run.out.toUtf8()), sim.serial())["result"].toString(), "succeeded");
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString lines = QString::fromUtf8(file.readAll());
    // Listening logs two banners in the course of this update. With fixed waits the log must hold
    // none, which shows that the option really changed the way of reconnecting.
    QCOMPARE(lines.count("INFO:DeviceManagerWorker:Boot banner "), fixed ? 0 : 2);
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file has to be
// included because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCliFleet)
#include "test_cli_fleet.moc"
