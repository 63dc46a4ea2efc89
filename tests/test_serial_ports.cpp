// Port enumeration: the system's ports, plus the virtual trackers of the ports file.
#include "device/ports/serial_ports.h"
#include "support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSerialPortInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

namespace {

// Replaces the content in place, and the QFile destructor flushes and closes it, so the bytes are
// on disk when the call returns. A failed open records a test failure but returns from this helper
// only; the calling test runs on.
void write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Keeps order and duplicates, so comparing two of these lists checks sequence and count as well as
// names.
QStringList devices(const QList<SerialPortEntry>& ports) {
    QStringList names;
    for (const SerialPortEntry& p : ports) names << p.device;
    return names;
}

// JSON has no hex numbers: 1027 is 0x0403, 24597 is 0x6015 and 24577 is 0x6001. The entries differ
// on purpose: the first alone has a control path, the third has another pid, the last has only a
// port. Tests rely on this order, on the total of four and on where the first 60 bytes end.
const QByteArray TWO_TRACKERS_AND_AN_ADAPTER = R"([
  {"port": "/tmp/pts-a", "vid": 1027, "pid": 24597, "serial": "TW000001", "control": "/tmp/TW000001.ctl"},
  {"port": "/tmp/pts-b", "vid": 1027, "pid": 24597, "serial": "TW000002"},
  {"port": "/tmp/pts-c", "vid": 1027, "pid": 24577, "serial": "FT1"},
  {"port": "/tmp/pts-d"}
])";

}  // namespace

// Tests hand a ports file to the code through the environment variable and compare with a system
// list taken in the same test, so they pass whatever adapters the machine has, as long as none is
// plugged in or removed during a test.
class TestSerialPorts : public QObject {
    Q_OBJECT
private slots:
    // A value inherited from the shell would add ports to the first test's list.
    void init() { qunsetenv(VIRTUAL_PORTS_ENV); }
    // The order matters. The test's temporary folder is already deleted here, so a scan with the
    // variable still set would find the file missing and remember that as a new problem.
    void cleanup() {
        qunsetenv(VIRTUAL_PORTS_ENV);
        list_serial_ports();  // forget the last file problem between tests
    }

    void unset_environment_lists_exactly_the_system_ports();
    void virtual_ports_follow_the_system_ports();
    void lookups_by_device_and_serial_number();
    void broken_file_lists_nothing_and_warns_once_data();
    void broken_file_lists_nothing_and_warns_once();
    void each_new_problem_warns_again_and_recovery_lists_ports();
    void unusable_entries_are_skipped_with_one_warning();
    void fingerprint_follows_the_ports_file();
    void file_replaced_by_a_rename_is_never_missed();
};

void TestSerialPorts::unset_environment_lists_exactly_the_system_ports() {
    LogCapture capture;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    const QList<SerialPortEntry> ports = list_serial_ports();
    QCOMPARE(ports.size(), infos.size());
    for (qsizetype i = 0; i < infos.size(); ++i) {
        QCOMPARE(ports[i].device, infos[i].systemLocation());
        QCOMPARE(ports[i].vid.has_value(), infos[i].hasVendorIdentifier());
        QCOMPARE(ports[i].pid.has_value(), infos[i].hasProductIdentifier());
        // The ids are optional: the value is read only where the check above found one on both
        // sides.
        if (ports[i].vid) QCOMPARE(*ports[i].vid, infos[i].vendorIdentifier());
        QCOMPARE(ports[i].serial_number, infos[i].serialNumber());
        // An empty control path is what a port of the system has; only entries of the ports file
        // can fill it.
        QVERIFY(ports[i].virtual_control.isEmpty());
    }
    QVERIFY(capture.matching("WARNING", "serial_ports").isEmpty());
}

void TestSerialPorts::virtual_ports_follow_the_system_ports() {
    QTemporaryDir dir;
    const QString path = dir.filePath("ports.json");
    write_file(path, TWO_TRACKERS_AND_AN_ADAPTER);
    qputenv(VIRTUAL_PORTS_ENV, path.toUtf8());

    LogCapture capture;
    const QStringList system = devices(list_system_serial_ports());
    const QList<SerialPortEntry> ports = list_serial_ports();
    const QStringList expected = system + QStringList{"/tmp/pts-a", "/tmp/pts-b", "/tmp/pts-c", "/tmp/pts-d"};
    QCOMPARE(devices(ports), expected);

    // Virtual entries start right after the system's: with 2 system ports, index 2 is pts-a and
    // index 5 is pts-d.
    const SerialPortEntry& a = ports[system.size()];
    QCOMPARE(a.vid, std::optional<quint16>(0x0403));
    QCOMPARE(a.pid, std::optional<quint16>(0x6015));
    QCOMPARE(a.serial_number, QString("TW000001"));
    QCOMPARE(a.virtual_control, QString("/tmp/TW000001.ctl"));
    QVERIFY(ports[system.size() + 1].virtual_control.isEmpty());
    QCOMPARE(ports[system.size() + 2].pid, std::optional<quint16>(24577));
    const SerialPortEntry& bare = ports[system.size() + 3];  // no ids: like a built-in port
    QVERIFY(!bare.vid && !bare.pid);
    QVERIFY(bare.serial_number.isEmpty());
    QVERIFY(capture.matching("WARNING", "serial_ports").isEmpty());

    // Every enumeration reads the file afresh.
    write_file(path, R"([{"port": "/tmp/pts-b", "vid": 1027, "pid": 24597, "serial": "TW000002"}])");
    QCOMPARE(devices(list_serial_ports()), system + QStringList("/tmp/pts-b"));
}

void TestSerialPorts::lookups_by_device_and_serial_number() {
    QTemporaryDir dir;
    const QString path = dir.filePath("ports.json");
    write_file(path, TWO_TRACKERS_AND_AN_ADAPTER);
    qputenv(VIRTUAL_PORTS_ENV, path.toUtf8());

    // The first two entries share vid and pid, so only the serial number can tell them apart.
    const auto by_serial = find_serial_port_by_serial_number("TW000002");
    QVERIFY(by_serial.has_value());
    QCOMPARE(by_serial->device, QString("/tmp/pts-b"));
    const auto by_device = find_serial_port_by_device("/tmp/pts-a");
    QVERIFY(by_device.has_value());
    QCOMPARE(by_device->serial_number, QString("TW000001"));
    QVERIFY(!find_serial_port_by_serial_number("TW999999"));
    QVERIFY(!find_serial_port_by_device("/tmp/pts-z"));
    QVERIFY(!find_serial_port_by_serial_number(""));  // /tmp/pts-d has no serial: never matched
}

void TestSerialPorts::broken_file_lists_nothing_and_warns_once_data() {
    // Null and empty differ: QByteArray() writes no file, while QByteArray("") writes one of zero
    // bytes.
    QTest::addColumn<QByteArray>("content");  // null: the file does not exist
    QTest::addColumn<bool>("unreadable");     // a folder in the file's place: cannot be read, even by root
    QTest::addColumn<QString>("problem");
    QTest::newRow("missing") << QByteArray() << false << "does not exist";
    QTest::newRow("unreadable") << QByteArray("[]") << true << "cannot be read";
    QTest::newRow("empty") << QByteArray("") << false << "is not valid JSON";
    // The cut at 60 bytes falls inside the "serial" key of the first entry, so even that entry is
    // incomplete and nothing may be listed from it.
    QTest::newRow("half written") << TWO_TRACKERS_AND_AN_ADAPTER.left(60) << false << "is not valid JSON";
    QTest::newRow("object") << QByteArray(R"({"port": "/tmp/x"})") << false << "does not hold a JSON array";
}

void TestSerialPorts::broken_file_lists_nothing_and_warns_once() {
    QFETCH(QByteArray, content);
    QFETCH(bool, unreadable);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    const QString path = dir.filePath("ports.json");
    // The folder case comes first, so the "[]" of its row is never written.
    if (unreadable) QVERIFY(QDir(dir.path()).mkdir("ports.json"));
    else if (!content.isNull()) write_file(path, content);
    qputenv(VIRTUAL_PORTS_ENV, path.toUtf8());

    LogCapture capture;
    const QStringList system = devices(list_system_serial_ports());
    // The system's ports must survive a broken file on every scan, and five scans of one unchanged
    // problem share a single warning.
    for (int scan = 0; scan < 5; ++scan) QCOMPARE(devices(list_serial_ports()), system);
    const QStringList warnings = capture.matching("WARNING", "serial_ports");
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].startsWith("WARNING:serial_ports:Virtual ports file '" + path + "' " + problem),
             qPrintable(warnings[0]));
}

// One capture spans the whole test, so the counts add up: 1 after missing, 2 after malformed,
// still 2 after the good file, 3 after its removal. Scanning twice in a state shows that the
// repeat is silent.
void TestSerialPorts::each_new_problem_warns_again_and_recovery_lists_ports() {
    QTemporaryDir dir;
    const QString path = dir.filePath("ports.json");
    qputenv(VIRTUAL_PORTS_ENV, path.toUtf8());
    LogCapture capture;
    const qsizetype system = list_system_serial_ports().size();

    list_serial_ports();
    list_serial_ports();
    QCOMPARE(capture.matching("WARNING", "serial_ports").size(), 1);  // missing

    write_file(path, "not json");
    list_serial_ports();
    list_serial_ports();
    QCOMPARE(capture.matching("WARNING", "serial_ports").size(), 2);  // malformed: another problem

    write_file(path, TWO_TRACKERS_AND_AN_ADAPTER);
    QCOMPARE(list_serial_ports().size(), system + 4);
    QCOMPARE(capture.matching("WARNING", "serial_ports").size(), 2);  // a good file says nothing

    QFile::remove(path);
    list_serial_ports();
    QCOMPARE(capture.matching("WARNING", "serial_ports").size(), 3);  // broken again after a good read: reported again
}

// One bad entry costs only itself: the good ones before and after it stay listed. A bad id drops
// its entry altogether instead of listing it without ids.
void TestSerialPorts::unusable_entries_are_skipped_with_one_warning() {
    QTemporaryDir dir;
    const QString path = dir.filePath("ports.json");
    write_file(path, R"([
      {"port": "/tmp/good-1", "vid": 1027, "pid": 24597, "serial": "TW1"},
      "not an object",
      {"vid": 1027, "pid": 24597, "serial": "TW2"},
      {"port": "", "vid": 1027, "pid": 24597},
      {"port": "/tmp/bad-vid", "vid": 70000, "pid": 24597},
      {"port": "/tmp/bad-pid", "vid": 1027, "pid": "24597"},
      {"port": "/tmp/good-2", "vid": 1027, "pid": 24597, "serial": "TW3"}
    ])");
    qputenv(VIRTUAL_PORTS_ENV, path.toUtf8());
    LogCapture capture;
    for (int scan = 0; scan < 3; ++scan)
        QCOMPARE(devices(list_virtual_serial_ports()), (QStringList{"/tmp/good-1", "/tmp/good-2"}));
    const QStringList warnings = capture.matching("WARNING", "serial_ports");
    QCOMPARE(warnings.size(), 1);
    // Entries count from zero, so "entry 1" is the second element. An empty port counts as none.
    // 70000 is over the 16-bit limit of 65535 and would wrap to 4464 if merely narrowed; a number
    // in quotes is refused, not converted.
    for (const char* part : {"entry 1 is not an object", "entry 2 has no \"port\" text", "entry 3 has no",
                             "entry 4 has an invalid \"vid\"", "entry 5 has an invalid \"pid\""})
        QVERIFY2(warnings[0].contains(part), qPrintable(warnings[0]));
}

void TestSerialPorts::fingerprint_follows_the_ports_file() {
#ifndef Q_OS_LINUX
    QVERIFY(!serial_ports_fingerprint());
    QSKIP("no cheap fingerprint on this system: every scan enumerates");
#endif
    QTemporaryDir dir;
    const QString path = dir.filePath("ports.json");
    // An empty optional would mean that no fingerprint is available, so a value is required before
    // comparing.
    const auto without_file = serial_ports_fingerprint();
    QVERIFY(without_file);
    QCOMPARE(serial_ports_fingerprint(), without_file);

    qputenv(VIRTUAL_PORTS_ENV, path.toUtf8());
    // The variable alone changes the fingerprint, even though a missing file adds no ports.
    const auto named_but_missing = serial_ports_fingerprint();
    QVERIFY(named_but_missing != without_file);
    write_file(path, TWO_TRACKERS_AND_AN_ADAPTER);
    const auto two = serial_ports_fingerprint();
    QVERIFY(two != named_but_missing);
    write_file(path, TWO_TRACKERS_AND_AN_ADAPTER);  // written again, the same ports
    // Rewriting gives the file a new modification time, so the fingerprint must not depend on
    // that.
    QCOMPARE(serial_ports_fingerprint(), two);
    write_file(path, "[]");
    QVERIFY(serial_ports_fingerprint() != two);
}

// The simulator replaces the file by renaming a new one over it. A look that meets the rename
// can see the old file already unlinked (QFile::exists() said false a few times in a thousand
// here): the tracker listed must not vanish from the list for it.
void TestSerialPorts::file_replaced_by_a_rename_is_never_missed() {
    QTemporaryDir dir;
    const QString path = dir.filePath("ports.json");
    const QByteArray one_tracker = R"([{"port": "/tmp/pts-b", "vid": 1027, "pid": 24597, "serial": "TW000002"}])";
    write_file(path, one_tracker);
    qputenv(VIRTUAL_PORTS_ENV, path.toUtf8());

    // Both threads touch these three, hence the atomics. The thread holds references to locals, so
    // it has to be joined before the test returns.
    std::atomic<bool> stop = false;
    std::atomic<bool> failed = false;
    std::atomic<int> replaced = 0;
    std::thread replacer([&] {
        while (!stop && !failed) {
            QSaveFile out(path);
            // Evaluation stops at the first step that fails, and a short write counts as failure.
            // commit() does the rename, so a reader finds whole content under the path, never half
            // of it.
            failed = !out.open(QIODevice::WriteOnly) || out.write(one_tracker) != one_tracker.size() || !out.commit();
            if (!failed) ++replaced;
        }
    });
    LogCapture capture;
    // Misses are counted, not checked in the loop: a failing check returns at once, and destroying
    // a thread that is still joinable ends the whole program.
    int missed = 0;
    for (int look = 0; look < 20000; ++look)
        if (list_virtual_serial_ports().size() != 1) ++missed;
    stop = true;
    replacer.join();
    QVERIFY(!failed);
    QVERIFY(replaced > 0);  // the looks met renames
    QCOMPARE(missed, 0);
    // A passing glimpse of the unlinked file must not be logged as a missing file either.
    QVERIFY(capture.matching("WARNING", "serial_ports").isEmpty());
}

QTEST_GUILESS_MAIN(TestSerialPorts)
#include "test_serial_ports.moc"
