// NetworkInfo against a stand-in for the application's internal-tool mode: this test executable
// started with "run-internal-tool" acts as the tool, steered by TW_FAKE_* variables.

#include "device/files/intel_hex.h"
#include "device/files/network_info.h"
#include "support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <cstring>

namespace {

// The stand-in tool: records its arguments and SSL_CERT_FILE, copies TW_FAKE_HEX to --output,
// prints TW_FAKE_STDOUT / TW_FAKE_STDERR, then exits with TW_FAKE_EXIT (or crashes).
int run_fake_tool(int argc, char** argv) {
    // The program name is left out, so the recorded list begins with "run-internal-tool", as the
    // exact-argument test expects.
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const QString record = qEnvironmentVariable("TW_FAKE_RECORD");
    if (!record.isEmpty()) {
        QJsonObject o{{"args", QJsonArray::fromStringList(args)}};
        if (qEnvironmentVariableIsSet("SSL_CERT_FILE")) o["SSL_CERT_FILE"] = qEnvironmentVariable("SSL_CERT_FILE");
        QFile f(record);
        if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(o).toJson()) < 0) return 90;
    }
    const QString hex = qEnvironmentVariable("TW_FAKE_HEX");
    const int output_at = int(args.indexOf("--output"));
    // QFile::copy does not overwrite, so a hex file left at the output path from an earlier run
    // ends the tool with 91. Without --output, or without TW_FAKE_HEX, nothing is copied and that
    // is no error.
    if (!hex.isEmpty() && output_at >= 0 && !QFile::copy(hex, args.value(output_at + 1))) return 91;
    fputs(qgetenv("TW_FAKE_STDOUT").constData(), stdout);
    fputs(qgetenv("TW_FAKE_STDERR").constData(), stderr);
    // The crash comes before the exit code is read, so it wins when a test sets both variables.
    if (qEnvironmentVariableIsSet("TW_FAKE_CRASH")) abort();
    // An unset TW_FAKE_EXIT reads as 0, so the tool succeeds unless a test says otherwise.
    return qEnvironmentVariableIntValue("TW_FAKE_EXIT");
}

const QString FAILED = QStringLiteral("Network info download failed");
// Month, day, hour, minute and second include one-digit values, so the file name in bin_path()
// also shows that they are padded with zeros.
const QDateTime STAMP(QDate(2024, 3, 5), QTime(14, 7, 9));
// init() clears these before each test. A new TW_FAKE_* variable has to be added here, or its
// value leaks into the tests that follow.
const char* const FAKE_VARS[] = {"TW_FAKE_RECORD", "TW_FAKE_HEX",   "TW_FAKE_STDOUT",
                                 "TW_FAKE_STDERR", "TW_FAKE_CRASH", "TW_FAKE_EXIT"};

// Every signal of one NetworkInfo, in the order they came.
struct SignalLog {
    // One list for all five signals, so that a single comparison checks their order as well as
    // their texts.
    QStringList events;
    // The lambdas keep a pointer to this object, so a log must not be copied or moved while its
    // NetworkInfo can still emit.
    explicit SignalLog(NetworkInfo& ni) {
        QObject::connect(&ni, &NetworkInfo::request_folder, [this] { events << "request_folder"; });
        QObject::connect(&ni, &NetworkInfo::download_finished,
                         [this](int s) { events << QString("finished %1").arg(s); });
        QObject::connect(&ni, &NetworkInfo::error_message, [this](const QString& t) { events << "error " + t; });
        QObject::connect(&ni, &NetworkInfo::info_message, [this](const QString& t) { events << "info " + t; });
        QObject::connect(&ni, &NetworkInfo::set_file_path, [this](const QString& t) { events << "path " + t; });
    }
};

// A file that cannot be opened gives the same empty result as an empty one, so callers compare the
// size or the content.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_file(const QString& path, const QByteArray& data) {
    QFile f(path);
    // A failing check here returns from this helper alone. The test is marked as failed, but its
    // body goes on.
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(data), data.size());
}

}  // namespace

class TestNetworkInfo : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _folder;  // the user's output folder, with a blank in its name

    // Runs one download into _folder and waits for its end.
    void download(NetworkInfo& ni) {
        // The spy must exist before set_output_folder(), which starts the download. wait() returns
        // once control is back in its event loop, so signals emitted in the same call right after
        // download_finished are already in a SignalLog.
        QSignalSpy finished(&ni, &NetworkInfo::download_finished);
        ni.set_output_folder(_folder);
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.size(), 1);
    }

    // The program is this test executable, so the child process comes back through main() into
    // run_fake_tool(). The tests own the result through unique_ptr; deleting it there also takes
    // it off this parent's list of children.
    NetworkInfo* make() {
        auto* ni = new NetworkInfo(this);
        ni->set_program(QCoreApplication::applicationFilePath());
        // A fixed clock makes the name of the binary file predictable, which bin_path() relies on.
        ni->set_time_source([] { return STAMP; });
        return ni;
    }

    QString bin_path() const { return _folder + "/TrailWrenNetworkInfo_2024-03-05_14-07-09.bin"; }
    // The intermediate file that the tool is told to write. It is gone after a successful
    // conversion and stays after a failed one.
    QString hex_path() const { return _folder + "/network_info.hex"; }

private slots:
    void init() {
        for (const char* var : FAKE_VARS) qunsetenv(var);
        // Each data row gets its own folder, for example "out folder
        // tool_failure_converts_nothingcrash", so the output of one row cannot satisfy or disturb
        // the next. Tests without rows have a null tag, which adds nothing.
        _folder = _dir.filePath(QString("out folder %1").arg(QTest::currentTestFunction()) + QTest::currentDataTag());
        QVERIFY(QDir().mkpath(_folder));
    }

    void start_download_only_asks_for_a_folder() {
        NetworkInfo ni;
        SignalLog log(ni);
        ni.start_download();
        // A null folder stands for a cancelled choice: nothing is stored, nothing starts and no
        // signal is emitted.
        ni.set_output_folder(QString());
        QCOMPARE(log.events, QStringList{"request_folder"});
        QVERIFY(!ni.is_running());
        QVERIFY(!ni.output_folder());
    }

    void tool_path_is_beside_the_executable() {
        QCOMPARE(NetworkInfo::default_tool_path(), QCoreApplication::applicationDirPath() + "/tools/network_info");
        QCOMPARE(NetworkInfo().program(), QCoreApplication::applicationFilePath());
    }

    void passes_exact_arguments_and_a_set_cert_file_unchanged() {
        const QString record = _dir.filePath("record.json");
        qputenv("TW_FAKE_RECORD", record.toLocal8Bit());
        // The path does not exist on purpose: a value that is already set has to reach the tool
        // without being checked or replaced.
        qputenv("SSL_CERT_FILE", "/no/such/ca bundle.pem");
        std::unique_ptr<NetworkInfo> ni(make());
        ni->set_tool_path("/opt/tw/tools/network_info");
        download(*ni);
        // Cleared before the comparisons, because a failing one leaves the function at once and
        // init() does not clear this variable.
        qunsetenv("SSL_CERT_FILE");
        const QJsonObject o = QJsonDocument::fromJson(read_all(record)).object();
        // The folder name holds a blank, so this also shows that the output path arrives as one
        // argument.
        QCOMPARE(o["args"].toArray().toVariantList(),
                 (QVariantList{"run-internal-tool", "/opt/tw/tools/network_info", "--offset", "0x0", "--output",
                               QDir::toNativeSeparators(hex_path())}));
        QCOMPARE(o["SSL_CERT_FILE"].toString(), QString("/no/such/ca bundle.pem"));
        QCOMPARE(ni->output_folder(), std::optional<QString>(_folder));
    }

    void adds_a_found_cert_file() {
        // Starting from an empty environment, the value found below can come from the search
        // alone.
        const QProcessEnvironment none;
        const QProcessEnvironment env = NetworkInfo::child_environment(none);
        // This machine has a CA bundle in one of the places looked at.
        QVERIFY(env.contains("SSL_CERT_FILE"));
        QVERIFY(QFileInfo(env.value("SSL_CERT_FILE")).isFile());
        QProcessEnvironment preset;
        // Set but empty still counts as set. The default "unset" in the comparison tells an empty
        // value from a removed one.
        preset.insert("SSL_CERT_FILE", "");
        QCOMPARE(NetworkInfo::child_environment(preset).value("SSL_CERT_FILE", "unset"), QString(""));
    }

    void ca_bundle_search_order() {
        const QString a = _dir.filePath("a.pem"), b = _dir.filePath("b.pem"), gone = _dir.filePath("gone.pem");
        write_file(a, "a");
        write_file(b, "b");
        QCOMPARE(NetworkInfo::find_ca_bundle(a, {b}), a);
        // The first argument is tried before the list, and the list in its order: b wins over a
        // here although both exist.
        QCOMPARE(NetworkInfo::find_ca_bundle(gone, {gone, b, a}), b);
        QCOMPARE(NetworkInfo::find_ca_bundle(QString(), {_dir.path(), a}), a);  // a folder is no bundle
        QCOMPARE(NetworkInfo::find_ca_bundle(gone, {gone}), QString());
    }

    void converts_into_a_padded_binary_data() {
        QTest::addColumn<QByteArray>("hex");
        QTest::addColumn<QByteArray>("head");  // expected bytes from address 0; 0xFF after them
        QTest::addColumn<QByteArray>("tail");  // expected bytes ending at the last address
        // The length is given because the data starts with a zero byte, where a plain C string
        // would end.
        const QByteArray ten("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10);
        QTest::newRow("bytes at 0 to 9") << intel_hex::encode(ten, 0) << ten << QByteArray("\xFF");
        // Data across the last address: 196608 is kept, everything above it dropped.
        QByteArray hex = intel_hex::encode(ten, 0);
        // The 12 characters are ":00000001FF" and its line feed.
        hex.chop(12);  // drop the end record: the second part follows
        // "A" lands at 196605 and "D" at 196608, the last address, so "EFGH" is lost and the file
        // ends in "ABCD".
        hex += intel_hex::encode("ABCDEFGH", 196605);
        QTest::newRow("data beyond the last address") << hex << ten << QByteArray("ABCD");
    }
    void converts_into_a_padded_binary() {
        QFETCH(QByteArray, hex);
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, tail);
        const QString source = _dir.filePath("source.hex");
        write_file(source, hex);
        qputenv("TW_FAKE_HEX", source.toLocal8Bit());
        std::unique_ptr<NetworkInfo> ni(make());
        SignalLog log(*ni);
        download(*ni);
        const QString bin = QDir::toNativeSeparators(bin_path());
        QCOMPARE(log.events, (QStringList{"finished 0", "info Network info downloaded to " + bin, "path " + bin}));
        const QByteArray out = read_all(bin_path());
        // Addresses 0 to 196608 inclusive make 196609 bytes, however little data the hex file
        // holds.
        QCOMPARE(out.size(), 196609);
        QCOMPARE(out.left(head.size()), head);
        QCOMPARE(out.right(tail.size()), tail);
        // What lies between head and tail must be fill: 196598 bytes in the first row (196609 - 10
        // - 1), 196595 in the second.
        const QByteArray middle = out.mid(head.size(), out.size() - head.size() - tail.size());
        QCOMPARE(middle.count(char(0xFF)), middle.size());
        QVERIFY(!QFile::exists(hex_path()));
    }

    // The number in "finished" tells how the process ended, not its exit code: exit code 3 is
    // still a normal end and gives 0, a crash gives 1.
    void tool_failure_converts_nothing_data() {
        QTest::addColumn<bool>("crash");
        QTest::addColumn<QString>("finished");
        QTest::newRow("exit code 3") << false << "finished 0";
        QTest::newRow("crash") << true << "finished 1";
    }
    void tool_failure_converts_nothing() {
        QFETCH(bool, crash);
        QFETCH(QString, finished);
        const QString source = _dir.filePath("good.hex");
        write_file(source, intel_hex::encode("x", 0));
        qputenv("TW_FAKE_HEX", source.toLocal8Bit());  // a hex file is there, but must not be used
        qputenv("TW_FAKE_EXIT", "3");
        if (crash) qputenv("TW_FAKE_CRASH", "1");
        std::unique_ptr<NetworkInfo> ni(make());
        SignalLog log(*ni);
        download(*ni);
        QCOMPARE(log.events, (QStringList{finished, "error " + FAILED}));
        QVERIFY(!QFile::exists(bin_path()));
        // Shows that the tool did leave a hex file, so the missing binary comes from the failure
        // and not from a lack of input.
        QVERIFY(QFile::exists(hex_path()));
    }

    // Rows are built before init() sets the folder, so the texts carry %HEX and %BIN, which the
    // test replaces later. They are compared as beginnings, since a system-dependent reason may
    // follow.
    void conversion_failures_data() {
        QTest::addColumn<QByteArray>("hex");  // what the tool leaves; empty: nothing
        QTest::addColumn<bool>("block_bin");  // a folder where the binary file should go
        QTest::addColumn<QString>("error");   // the text after FAILED
        QTest::newRow("no hex file") << QByteArray() << false << ": cannot read %HEX:";
        QTest::newRow("malformed hex") << QByteArray(":0100000041BE\n:0100010042FF\n:00000001FF\n") << false
                                       << ": line 2: checksum mismatch";
        QTest::newRow("binary not writable") << intel_hex::encode("x", 0) << true << ": cannot write %BIN:";
    }
    void conversion_failures() {
        QFETCH(QByteArray, hex);
        QFETCH(bool, block_bin);
        QFETCH(QString, error);
        // With no hex data TW_FAKE_HEX stays unset, and the tool exits with 0 without leaving a
        // file.
        if (!hex.isEmpty()) {
            const QString source = _dir.filePath("bad.hex");
            write_file(source, hex);
            qputenv("TW_FAKE_HEX", source.toLocal8Bit());
        }
        if (block_bin) QVERIFY(QDir().mkpath(bin_path()));
        std::unique_ptr<NetworkInfo> ni(make());
        SignalLog log(*ni);
        download(*ni);
        QCOMPARE(log.events.size(), 2);
        // The tool itself ended well in each row; the error comes from the conversion after it.
        QCOMPARE(log.events[0], QString("finished 0"));
        const QString expected =
            "error " + FAILED + QString(error).replace("%HEX", hex_path()).replace("%BIN", bin_path());
        QVERIFY2(log.events[1].startsWith(expected), qPrintable(log.events[1]));
        // Asks for a file rather than for existence, because the blocking row has a folder at this
        // path.
        QCOMPARE(QFileInfo(bin_path()).isFile(), false);
        QCOMPARE(QFile::exists(hex_path()), !hex.isEmpty());  // a hex file that was there stays
    }

    void program_that_cannot_start_still_ends() {
        NetworkInfo ni;
        ni.set_program(_dir.filePath("no-such-program"));
        SignalLog log(ni);
        QSignalSpy finished(&ni, &NetworkInfo::download_finished);
        ni.set_output_folder(_folder);
        QVERIFY(finished.wait(30000));
        // The error may come after wait() has returned, so this keeps the event loop running until
        // both events are there.
        QTRY_COMPARE(log.events.size(), 2);
        QCOMPARE(log.events[0], QString("finished 1"));
        QVERIFY2(log.events[1].startsWith("error " + FAILED + ": the download tool could not be started"),
                 qPrintable(log.events[1]));
    }

    void two_downloads_get_their_own_time_stamps() {
        const QString source = _dir.filePath("two.hex");
        write_file(source, intel_hex::encode("2", 0));
        qputenv("TW_FAKE_HEX", source.toLocal8Bit());
        std::unique_ptr<NetworkInfo> ni(make());
        QDateTime now = STAMP;
        // The lambda reads the variable by reference, so changing it between the downloads moves
        // the clock of the same object.
        ni->set_time_source([&now] { return now; });
        QSignalSpy paths(ni.get(), &NetworkInfo::set_file_path);
        download(*ni);
        QVERIFY(!QFile::exists(hex_path()));
        now = now.addSecs(1);
        download(*ni);
        QVERIFY(!QFile::exists(hex_path()));
        QCOMPARE(paths.size(), 2);
        QCOMPARE(QFileInfo(paths[1][0].toString()).fileName(), QString("TrailWrenNetworkInfo_2024-03-05_14-07-10.bin"));
        QVERIFY(QFile::exists(paths[0][0].toString()));
        QVERIFY(QFile::exists(paths[1][0].toString()));
    }

    void logs_the_tool_output() {
        LogCapture log;
        // The two bytes are the UTF-8 form of one letter, so output decoded in another way would
        // not match the logged line.
        qputenv("TW_FAKE_STDOUT", "Downloading \xC3\xBC\n");
        qputenv("TW_FAKE_STDERR", "it went wrong\n");
        // The run fails on purpose: output is logged for a failed download too, stdout as INFO and
        // stderr as ERROR.
        qputenv("TW_FAKE_EXIT", "2");
        std::unique_ptr<NetworkInfo> ni(make());
        download(*ni);
        QVERIFY2(log.contains(QString::fromUtf8("INFO:NetworkInfo:Downloading \xC3\xBC\n")),
                 qPrintable(log.lines().join('|')));
        QVERIFY2(log.contains("ERROR:NetworkInfo:it went wrong\n"), qPrintable(log.lines().join('|')));
    }
};

int main(int argc, char** argv) {
    // This must come before the test run. Otherwise a child started as the tool would run the
    // whole suite again and start children of its own.
    if (argc > 1 && std::strcmp(argv[1], "run-internal-tool") == 0) return run_fake_tool(argc, argv);
    QCoreApplication app(argc, argv);
    TestNetworkInfo test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_network_info.moc"
