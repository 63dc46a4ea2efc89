// Tracker discovery: which ports are trackers, their names, the JSON list, and the worker's
// once-a-second reports driven through the virtual ports file.
#include "device/defaults.h"
#include "device/serial_ports.h"
#include "device/workers/port_scan_worker.h"
#include "support/test_clocks.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(QList<SerialPortEntry>)

namespace {

SerialPortEntry usb(const QString& device, quint16 vid, quint16 pid, const QString& serial = {}) {
    SerialPortEntry e;
    e.device = device;
    e.vid = vid;
    e.pid = pid;
    e.serial_number = serial;
    return e;
}

SerialPortEntry builtin(const QString& device) {
    SerialPortEntry e;
    e.device = device;
    return e;
}

void write_ports_file(const QString& path, const QByteArray& json) {
    QSaveFile file(path);  // atomic, as the simulator writes it
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(json);
    QVERIFY(file.commit());
}

bool system_has_trackers() {
    for (const SerialPortEntry& p : list_system_serial_ports())
        if (p.vid == TRAILWREN_VID && p.pid == TRAILWREN_PID) return true;
    return false;
}

}  // namespace

class TestPortScanWorker : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { qunsetenv(VIRTUAL_PORTS_ENV); }

    void trackers_are_kept_and_named_by_position_data();
    void trackers_are_kept_and_named_by_position();
    void device_list_text_round_trips();
    void worker_reports_trackers_once_a_second();
    void enumeration_schedule_data();
    void enumeration_schedule();
    void unchanged_ports_are_reported_without_enumerating();
};

void TestPortScanWorker::trackers_are_kept_and_named_by_position_data() {
    QTest::addColumn<QList<SerialPortEntry>>("ports");
    QTest::addColumn<QString>("json");
    const auto other_ftdi = usb("/dev/ttyUSB9", 0x0403, 0x6001, "FT-OTHER");
    QTest::newRow("none attached") << QList<SerialPortEntry>{builtin("/dev/ttyS0"), other_ftdi} << "[]";
    QTest::newRow("nothing at all") << QList<SerialPortEntry>{} << "[]";
    QTest::newRow("one tracker, no number")
        << QList<SerialPortEntry>{builtin("/dev/ttyS0"), usb("/dev/ttyUSB1", 0x0403, 0x6015, "TW1")}
        << "[{\"port\": \"/dev/ttyUSB1\", \"name\": \"Quorvel TrailWren\", \"serial\": \"TW1\"}]";
    QTest::newRow("two trackers in enumeration order, others skipped")
        << QList<SerialPortEntry>{usb("/dev/ttyUSB3", 0x0403, 0x6015), other_ftdi, usb("/dev/ttyACM0", 0x1915, 0x6015),
                                  builtin("/dev/ttyS0"), usb("/dev/ttyUSB0", 0x0403, 0x6015)}
        << "[{\"port\": \"/dev/ttyUSB3\", \"name\": \"Quorvel TrailWren 1\", \"serial\": \"\"}, "
           "{\"port\": \"/dev/ttyUSB0\", \"name\": \"Quorvel TrailWren 2\", \"serial\": \"\"}]";
    QTest::newRow("any FT-X with the default ids counts, whatever its serial")
        << QList<SerialPortEntry>{usb("COM7", 0x0403, 0x6015), usb("COM8", 0x0403, 0x6015, "X"),
                                  usb("COM9", 0x0403, 0x6015)}
        << "[{\"port\": \"COM7\", \"name\": \"Quorvel TrailWren 1\", \"serial\": \"\"}, {\"port\": \"COM8\", "
           "\"name\": \"Quorvel TrailWren 2\", \"serial\": \"X\"}, {\"port\": \"COM9\", \"name\": "
           "\"Quorvel TrailWren 3\", \"serial\": \"\"}]";
    SerialPortEntry vid_only = builtin("/dev/odd");
    vid_only.vid = 0x0403;  // a product id is needed too
    QTest::newRow("vendor id without product id") << QList<SerialPortEntry>{vid_only} << "[]";
    QTest::newRow("port name outside ASCII is escaped")
        << QList<SerialPortEntry>{usb(QString::fromUtf8("/dev/tty\xC3\xBC"), 0x0403, 0x6015)}
        << "[{\"port\": \"/dev/tty\\u00fc\", \"name\": \"Quorvel TrailWren\", \"serial\": \"\"}]";
}

void TestPortScanWorker::trackers_are_kept_and_named_by_position() {
    QFETCH(QList<SerialPortEntry>, ports);
    QFETCH(QString, json);
    QCOMPARE(PortScanWorker::device_list_json(PortScanWorker::trackers_among(ports)), json);
}

void TestPortScanWorker::device_list_text_round_trips() {
    const QList<FoundDevice> devices{{"C:\\ports\\\"a\"", "Quorvel TrailWren 1", "TW\"1"},
                                     {QString::fromUtf8("/dev/\xF0\x9F\x93\xA6"), "Quorvel TrailWren 2", ""}};
    QCOMPARE(PortScanWorker::parse_device_list(PortScanWorker::device_list_json(devices)), devices);
    QVERIFY(PortScanWorker::parse_device_list("[]").isEmpty());
    for (const char* bad : {"", "not json", "{}", "[1]", "[{\"port\": 3, \"name\": \"x\"}]", "[{\"port\": \"a\"}]"})
        QVERIFY2(PortScanWorker::parse_device_list(bad).isEmpty(), bad);
}

void TestPortScanWorker::worker_reports_trackers_once_a_second() {
    if (system_has_trackers()) QSKIP("a real tracker is attached; the expected lists would include it");
    QTemporaryDir dir;
    const QString path = dir.filePath("ports.json");
    write_ports_file(path, R"([
      {"port": "/tmp/tw-a", "vid": 1027, "pid": 24597, "serial": "TW000001"},
      {"port": "/tmp/ftdi-other", "vid": 1027, "pid": 24577, "serial": "FT000009"},
      {"port": "/tmp/tw-b", "vid": 1027, "pid": 24597, "serial": "TW000002"}
    ])");
    qputenv(VIRTUAL_PORTS_ENV, path.toUtf8());

    PortScanWorker worker;
    QCOMPARE(worker.wait_interval(), PORT_SCAN_INTERVAL_MS);
    // Emission times are taken on the worker's thread, where the pacing happens.
    QMutex mutex;
    QList<qint64> emitted_at;
    QElapsedTimer clock;
    clock.start();
    connect(
        &worker, &PortScanWorker::found_devices, &worker,
        [&] {
            QMutexLocker lock(&mutex);
            emitted_at << clock.elapsed();
        },
        Qt::DirectConnection);
    QSignalSpy reports(&worker, &PortScanWorker::found_devices);
    worker.start();

    QTRY_VERIFY_WITH_TIMEOUT(reports.count() >= 1, 5000);
    const QList<FoundDevice> two{{"/tmp/tw-a", "Quorvel TrailWren 1", "TW000001"},
                                 {"/tmp/tw-b", "Quorvel TrailWren 2", "TW000002"}};
    QCOMPARE(PortScanWorker::parse_device_list(reports.last()[0].toString()), two);

    // One tracker unplugged: the other loses its number.
    write_ports_file(path, R"([{"port": "/tmp/tw-b", "vid": 1027, "pid": 24597, "serial": "TW000002"}])");
    const QList<FoundDevice> one{{"/tmp/tw-b", "Quorvel TrailWren", "TW000002"}};
    QTRY_VERIFY_WITH_TIMEOUT(PortScanWorker::parse_device_list(reports.last()[0].toString()) == one, 5000);

    // Unchanged scans still report, each after a full interval.
    const int seen = int(reports.count());
    QTRY_VERIFY_WITH_TIMEOUT(reports.count() >= seen + 2, 10000);
    QCOMPARE(reports.last()[0].toString(), PortScanWorker::device_list_json(one));

    write_ports_file(path, "[]");
    QTRY_COMPARE_WITH_TIMEOUT(reports.last()[0].toString(), QString("[]"), 5000);

    QElapsedTimer stop;
    stop.start();
    worker.shutdown();
    QVERIFY(stop.elapsed() < WorkerBase::THREAD_TERMINATE_DELAY_MS - 500);
    QVERIFY(worker.wait(5000));

    QMutexLocker lock(&mutex);
    QVERIFY(emitted_at.size() >= 4);
    for (qsizetype i = 1; i < emitted_at.size(); ++i)
        QVERIFY2(emitted_at[i] - emitted_at[i - 1] >= PORT_SCAN_INTERVAL_MS - 20,
                 qPrintable(
                     QString("scan %1 came %2 ms after the one before").arg(i).arg(emitted_at[i] - emitted_at[i - 1])));
}

// Scans at the given times with the given fingerprints ("" for none); the expected pattern has a
// "E" for a scan that enumerates and "-" for one that reports the last list again.
void TestPortScanWorker::enumeration_schedule_data() {
    QTest::addColumn<QList<double>>("times");
    QTest::addColumn<QStringList>("fingerprints");
    QTest::addColumn<QString>("pattern");
    const QList<double> every_second{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    QTest::newRow("quiet: the first scans settle, then one in ten")
        << every_second << QStringList(13, "a") << "EEE---------E";
    QTest::newRow("a change: enumerated for the next three seconds")
        << every_second << QStringList{"a", "a", "a", "a", "a", "b", "b", "b", "b", "b", "b", "b", "b"}
        << "EEE--EEE-----";
    QTest::newRow("a port that goes and comes back is a change too")
        << every_second << QStringList{"a", "a", "a", "a", "a", "a", "b", "a", "a", "a", "a", "a", "a"}
        << "EEE---EEEE---";
    QTest::newRow("no fingerprint: always") << QList<double>{0, 1, 2, 3, 4, 5} << QStringList(6, "") << "EEEEEE";
    QTest::newRow("a long pause between scans") << QList<double>{0, 3, 4, 20, 21} << QStringList(5, "a") << "E--E-";
}

void TestPortScanWorker::enumeration_schedule() {
    QFETCH(QList<double>, times);
    QFETCH(QStringList, fingerprints);
    QFETCH(QString, pattern);
    PortScanSchedule schedule;
    QString seen;
    for (qsizetype i = 0; i < times.size(); ++i) {
        const std::optional<QByteArray> fp =
            fingerprints[i].isEmpty() ? std::nullopt : std::optional<QByteArray>(fingerprints[i].toUtf8());
        seen += schedule.enumeration_due(fp, times[i]) ? 'E' : '-';
    }
    QCOMPARE(seen, pattern);
}

void TestPortScanWorker::unchanged_ports_are_reported_without_enumerating() {
    tw::VirtualClock clock;
    tw::set_clock(&clock);
    auto restore = qScopeGuard([] { tw::set_clock(nullptr); });
    QMutex mutex;
    QByteArray fingerprint = "one";
    QList<SerialPortEntry> ports{usb("/dev/ttyUSB0", 0x0403, 0x6015)};
    int enumerations = 0;
    PortScanWorker::Seams seams;
    seams.fingerprint = [&]() -> std::optional<QByteArray> {
        QMutexLocker lock(&mutex);
        return fingerprint;
    };
    seams.list_ports = [&] {
        QMutexLocker lock(&mutex);
        ++enumerations;
        return ports;
    };
    PortScanWorker worker(nullptr, seams);
    QSignalSpy reports(&worker, &PortScanWorker::found_devices);
    worker.start();
    auto enumerated = [&] {
        QMutexLocker lock(&mutex);
        return enumerations;
    };
    // Time stands still: every scan is within the settling time of the first.
    QTRY_VERIFY_WITH_TIMEOUT(reports.count() >= 1, 5000);
    clock.advance(PortScanSchedule::SETTLE_S);
    QTRY_VERIFY_WITH_TIMEOUT(reports.count() >= 3, 5000);
    const int settled = enumerated();
    QCOMPARE(reports.last()[0].toString(),
             QString("[{\"port\": \"/dev/ttyUSB0\", \"name\": \"Quorvel TrailWren\", \"serial\": \"\"}]"));
    {
        // A second tracker whose arrival the fingerprint misses shows with the next full enumeration.
        QMutexLocker lock(&mutex);
        ports << usb("/dev/ttyUSB1", 0x0403, 0x6015);
    }
    const int before = int(reports.count());
    QTRY_VERIFY_WITH_TIMEOUT(reports.count() >= before + 1, 5000);
    QCOMPARE(enumerated(), settled);
    QCOMPARE(PortScanWorker::parse_device_list(reports.last()[0].toString()).size(), 1);
    clock.advance(PortScanSchedule::FULL_SCAN_INTERVAL_S);
    QTRY_COMPARE_WITH_TIMEOUT(PortScanWorker::parse_device_list(reports.last()[0].toString()).size(), 2, 5000);
    QCOMPARE(enumerated(), settled + 1);
    {
        QMutexLocker lock(&mutex);
        ports.removeFirst();
        fingerprint = "two";
    }
    QTRY_COMPARE_WITH_TIMEOUT(
        reports.last()[0].toString(),
        QString("[{\"port\": \"/dev/ttyUSB1\", \"name\": \"Quorvel TrailWren\", \"serial\": \"\"}]"), 5000);
    worker.shutdown();
    QVERIFY(worker.wait(5000));
}

QTEST_GUILESS_MAIN(TestPortScanWorker)
#include "test_port_scan_worker.moc"
