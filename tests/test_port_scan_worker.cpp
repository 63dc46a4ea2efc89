// Tracker discovery: which ports are trackers, their names, the JSON list; the worker that sleeps
// until the watched folders change, and its once-a-second fallback scan.
#include "device/defaults.h"
#include "device/ports/serial_ports.h"
#include "device/workers/port_scan_worker.h"
#include "support/test_clocks.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <utility>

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

// A port without USB ids, such as an on-board UART: vendor and product id stay unset, which is
// different from holding zero.
SerialPortEntry builtin(const QString& device) {
    SerialPortEntry e;
    e.device = device;
    return e;
}

// The worker may read the file at any moment from its own thread. QSaveFile writes to a temporary
// file and renames it on commit, so a reader finds either the old list or the new one, never half
// of it. A failed QVERIFY returns from this helper only: the test is marked as failed, but its
// caller runs on.
void write_ports_file(const QString& path, const QByteArray& json) {
    QSaveFile file(path);  // atomic, as the simulator writes it
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(json);
    QVERIFY(file.commit());
}

// Opening for writing is enough to create an empty file. Only the new folder entry matters here,
// since the port's details come from the fake list.
void touch(const QString& path) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// The system's side of a scan, as a test sets it: a list of ports and a count of enumerations.
class FakeSystemPorts {
public:
    // Takes effect with the next enumeration. A change still pending from set_from is kept and
    // replaces this list when its number comes.
    void set(const QList<SerialPortEntry>& ports) {
        QMutexLocker lock(&_mutex);
        _ports = ports;
    }
    // From the `number`th enumeration (counted from the first) on, the list is `ports`.
    void set_from(int number, const QList<SerialPortEntry>& ports) {
        QMutexLocker lock(&_mutex);
        _later = {number, ports};
    }
    // Counts calls of the lister, not reports: the worker can report a list again without asking
    // the system.
    int enumerations() const {
        QMutexLocker lock(&_mutex);
        return _enumerations;
    }
    // The function holds a pointer to this object and is called from the worker's thread, so the
    // fake must outlive the worker.
    std::function<QList<SerialPortEntry>()> lister() {
        return [this] {
            QMutexLocker lock(&_mutex);
            ++_enumerations;
            // The count is raised first, so enumeration `number` itself returns the new list: with
            // set_from(5, ...) the fourth call gives the old list and the fifth the new one. The
            // exchange empties the pending change, so it is applied once and a later set() is not
            // overwritten by it.
            if (_later && _enumerations >= _later->first) _ports = std::exchange(_later, std::nullopt)->second;
            return _ports;
        };
    }

private:
    mutable QMutex _mutex;
    QList<SerialPortEntry> _ports;
    std::optional<std::pair<int, QList<SerialPortEntry>>> _later;
    int _enumerations = 0;
};

// Needs at least one report: QSignalSpy::last() must not be called on an empty spy. The tests
// therefore wait for a report or a scan before they use it.
QList<FoundDevice> last_list(const QSignalSpy& reports) { return reports.last()[0].value<QList<FoundDevice>>(); }

// Short enough that a wait of ten or twenty intervals takes only 200 or 400 ms, yet would let an
// unwanted periodic scan show up in the counts.
constexpr std::chrono::milliseconds FAST_INTERVAL{20};

}  // namespace

class TestPortScanWorker : public QObject {
    Q_OBJECT
private slots:
    // The environment belongs to the whole process. Without this, the next test would inherit the
    // path of a ports file whose temporary folder is already gone.
    void cleanup() { qunsetenv(VIRTUAL_PORTS_ENV); }

    void trackers_are_kept_and_named_by_position_data();
    void trackers_are_kept_and_named_by_position();
    void trackers_keep_their_numbers_data();
    void trackers_keep_their_numbers();
    void monitored_worker_scans_only_when_the_watched_folders_change();
    void lost_watch_falls_back_to_scanning_every_interval();
    void fallback_when_nothing_can_be_watched();
    void enumeration_schedule_data();
    void enumeration_schedule();
    void unchanged_ports_are_reported_without_enumerating();
};

void TestPortScanWorker::trackers_are_kept_and_named_by_position_data() {
    QTest::addColumn<QList<SerialPortEntry>>("ports");
    QTest::addColumn<QList<FoundDevice>>("trackers");
    // Shares the vendor id with a tracker but not the product id, so it shows that the vendor
    // alone is not enough.
    const auto other_ftdi = usb("/dev/ttyUSB9", 0x0403, 0x6001, "FT-OTHER");
    QTest::newRow("none attached") << QList<SerialPortEntry>{builtin("/dev/ttyS0"), other_ftdi} << QList<FoundDevice>{};
    QTest::newRow("nothing at all") << QList<SerialPortEntry>{} << QList<FoundDevice>{};
    QTest::newRow("one tracker, no number")
        << QList<SerialPortEntry>{builtin("/dev/ttyS0"), usb("/dev/ttyUSB1", 0x0403, 0x6015, "TW1")}
        << QList<FoundDevice>{{"/dev/ttyUSB1", "Quorvel TrailWren 1", "TW1"}};
    // Both ids must match: ttyACM0 has the product id with another vendor and is dropped. Numbers
    // follow the order of the list and not the port names, so ttyUSB3 becomes 1 and ttyUSB0
    // becomes 2.
    QTest::newRow("two trackers in enumeration order, others skipped")
        << QList<SerialPortEntry>{usb("/dev/ttyUSB3", 0x0403, 0x6015), other_ftdi, usb("/dev/ttyACM0", 0x1915, 0x6015),
                                  builtin("/dev/ttyS0"), usb("/dev/ttyUSB0", 0x0403, 0x6015)}
        << QList<FoundDevice>{{"/dev/ttyUSB3", "Quorvel TrailWren 1", ""}, {"/dev/ttyUSB0", "Quorvel TrailWren 2", ""}};
    QTest::newRow("any FT-X with the default ids counts, whatever its serial")
        << QList<SerialPortEntry>{usb("COM7", 0x0403, 0x6015), usb("COM8", 0x0403, 0x6015, "X"),
                                  usb("COM9", 0x0403, 0x6015)}
        << QList<FoundDevice>{{"COM7", "Quorvel TrailWren 1", ""},
                              {"COM8", "Quorvel TrailWren 2", "X"},
                              {"COM9", "Quorvel TrailWren 3", ""}};
    SerialPortEntry vid_only = builtin("/dev/odd");
    vid_only.vid = 0x0403;  // a product id is needed too
    QTest::newRow("vendor id without product id") << QList<SerialPortEntry>{vid_only} << QList<FoundDevice>{};
}

void TestPortScanWorker::trackers_are_kept_and_named_by_position() {
    QFETCH(QList<SerialPortEntry>, ports);
    QFETCH(QList<FoundDevice>, trackers);
    QList<FoundDevice> found = PortScanWorker::trackers_among(ports);
    // A fresh numbering has nothing to remember, so the numbers are simply the positions 1, 2, 3
    // among the trackers kept.
    TrackerNumbers().name(found, tw::Seconds::zero());
    QCOMPARE(found, trackers);
}

// Lists in a row, each "port" or "port=serial", a second apart (the last `pause` after the one
// before); the names of the last one.
void TestPortScanWorker::trackers_keep_their_numbers_data() {
    QTest::addColumn<QList<QStringList>>("lists");
    QTest::addColumn<double>("pause");
    QTest::addColumn<QStringList>("numbers");
    const double second = 1.0;
    QTest::newRow("the first unplugged: the second keeps 2")
        << QList<QStringList>{{"a=TW1", "b=TW2"}, {"b=TW2"}} << second << QStringList{"2"};
    // The newcomer stands first in the list but gets 2, because TW1 already holds 1. Position
    // counts only among trackers that are new.
    QTest::newRow("a new one listed first takes the free number")
        << QList<QStringList>{{"a=TW1"}, {"c=TW3", "a=TW1"}} << second << QStringList{"2", "1"};
    // TW1 was on port a and returns on port z. The serial number identifies it, so it gets 1 back
    // although the port is different.
    QTest::newRow("back on another port: its number again")
        << QList<QStringList>{{"a=TW1", "b=TW2"}, {"b=TW2"}, {"b=TW2", "z=TW1"}} << second << QStringList{"2", "1"};
    // While TW1 is away its number 1 stays reserved, so TW3 gets 3. In the last list TW1 returns
    // and takes 1 again, with no other number moving.
    QTest::newRow("a new one while another is away does not take its number")
        << QList<QStringList>{{"a=TW1", "b=TW2"}, {"b=TW2"}, {"c=TW3", "b=TW2"}, {"c=TW3", "b=TW2", "a=TW1"}} << second
        << QStringList{"3", "2", "1"};
    // The lists come at 1 s, 2 s and KEEP + 3 s. TW1 was last listed at 1 s, so it has been away
    // for longer than KEEP and its number 1 goes to TW3.
    QTest::newRow("gone for long: its number is free again")
        << QList<QStringList>{{"a=TW1", "b=TW2"}, {"b=TW2"}, {"c=TW3", "b=TW2"}}
        << tw::Seconds(TrackerNumbers::KEEP).count() + second << QStringList{"1", "2"};
    QTest::newRow("no serial numbers: by port")
        << QList<QStringList>{{"a", "b"}, {"b"}, {"b", "a"}} << second << QStringList{"2", "1"};
    // Two entries with the same serial number in one list must still get different names, or the
    // user could not tell them apart.
    QTest::newRow("one serial on two ports")
        << QList<QStringList>{{"a=TW1", "b=TW1"}} << second << QStringList{"1", "2"};
}

void TestPortScanWorker::trackers_keep_their_numbers() {
    QFETCH(QList<QStringList>, lists);
    QFETCH(double, pause);
    QFETCH(QStringList, numbers);
    // One numbering object serves all the lists of a row, since what it remembers between calls is
    // the thing under test.
    TrackerNumbers numbering;
    QList<FoundDevice> trackers;
    double now = 0.0;
    for (qsizetype i = 0; i < lists.size(); ++i) {
        trackers.clear();
        // An entry without "=" gives an empty serial, which makes the port the tracker's identity.
        // Names start empty for every list, so a number can only come from the numbering's own
        // memory.
        for (const QString& entry : lists.at(i))
            trackers.append({.port = entry.section('=', 0, 0), .name = QString(), .serial = entry.section('=', 1, 1)});
        now += i + 1 == lists.size() ? pause : 1.0;
        numbering.name(trackers, tw::Seconds(now));
    }
    QStringList names;
    for (const QString& number : numbers) names << "Quorvel TrailWren " + number;
    QStringList shown;
    for (const FoundDevice& tracker : trackers) shown << tracker.name;
    QCOMPARE(shown, names);
}

void TestPortScanWorker::monitored_worker_scans_only_when_the_watched_folders_change() {
    QTemporaryDir dir;
    const QString dev = dir.filePath("dev");
    QVERIFY(QDir().mkpath(dev));
    const QString ports_file = dir.filePath("virtual/ports.json");
    QVERIFY(QDir().mkpath(dir.filePath("virtual")));
    // JSON has no hexadecimal numbers: 1027 is 0x0403, 24597 is 0x6015 and 24577 is 0x6001. The
    // second entry is therefore no tracker and must not be reported.
    write_ports_file(ports_file, R"([
      {"port": "/tmp/tw-a", "vid": 1027, "pid": 24597, "serial": "TW000001"},
      {"port": "/tmp/ftdi-other", "vid": 1027, "pid": 24577, "serial": "FT000009"}
    ])");
    qputenv(VIRTUAL_PORTS_ENV, ports_file.toUtf8());

    FakeSystemPorts system;
    system.set({builtin("/dev/ttyS0")});
    PortScanWorker::Seams seams;
    seams.list_system_ports = system.lister();
    seams.fingerprint = [] { return std::optional<QByteArray>(); };  // the fallback would enumerate every scan
    // The link folder does not exist yet. That must not stop the monitoring, unlike a missing
    // device folder or a missing folder of the ports file.
    seams.watch = {.device_dir = dev, .link_dir = dev + "/serial-by-id", .virtual_ports_file = ports_file};
    seams.interval = FAST_INTERVAL;
    PortScanWorker worker(nullptr, seams);
    QVERIFY(worker.monitored());
    QSignalSpy reports(&worker, &PortScanWorker::found_devices);
    worker.start();

    // Start-up lists everything, settles, and then sleeps: not one scan in twenty intervals.
    QTRY_VERIFY_WITH_TIMEOUT(reports.count() >= 1, 5000);
    QCOMPARE(last_list(reports), (QList<FoundDevice>{{"/tmp/tw-a", "Quorvel TrailWren 1", "TW000001"}}));
    // Each wake-up costs one scan plus the settling scans. The counts below are therefore
    // multiples of this number, one for each change that involves the device or link folder.
    const int settled = 1 + PortScanWorker::SETTLE_SCANS;
    QTRY_COMPARE_WITH_TIMEOUT(system.enumerations(), settled, 5000);
    QTest::qWait(int((20 * FAST_INTERVAL).count()));
    QCOMPARE(system.enumerations(), settled);
    const qsizetype quiet_reports = reports.count();
    // Every scan reports, even when the list is the same as before.
    QCOMPARE(quiet_reports, settled);

    // A port node appears; its ids reach the enumeration only with the second scan after it,
    // as when udev is slow: the settling scans list it all the same, and the list leads with it,
    // numbered after the tracker already there.
    const QString node = dev + "/ttyUSB0";
    // Set before the node is created, because the worker may wake at once. Scan settled + 1 still
    // gets the old list, and settled + 2 is the first to see the new port.
    system.set_from(settled + 2, {builtin("/dev/ttyS0"), usb(node, 0x0403, 0x6015, "TW9")});
    touch(node);
    const QList<FoundDevice> two{{node, "Quorvel TrailWren 2", "TW9"},
                                 {"/tmp/tw-a", "Quorvel TrailWren 1", "TW000001"}};
    QTRY_COMPARE_WITH_TIMEOUT(last_list(reports), two, 5000);
    // The list may be right before settling has ended. Waiting for the full count keeps leftover
    // scans from being taken for the effect of the next change.
    QTRY_COMPARE_WITH_TIMEOUT(system.enumerations(), 2 * settled, 5000);
    QTest::qWait(int((10 * FAST_INTERVAL).count()));
    QCOMPARE(system.enumerations(), 2 * settled);

    // The ports file changes: it alone is read again. The tracker left keeps its number.
    const qsizetype before_file = reports.count();
    write_ports_file(ports_file, "[]");
    QTRY_COMPARE_WITH_TIMEOUT(last_list(reports), (QList<FoundDevice>{{node, "Quorvel TrailWren 2", "TW9"}}), 5000);
    QVERIFY(reports.count() > before_file);
    QTest::qWait(int((10 * FAST_INTERVAL).count()));
    // The system was not asked again: node still comes from the last enumeration, while the entry
    // from the file is gone.
    QCOMPARE(system.enumerations(), 2 * settled);

    // The link folder comes (a change of the device folder) and is then watched itself.
    QVERIFY(QDir().mkpath(dev + "/serial-by-id"));
    QTRY_COMPARE_WITH_TIMEOUT(system.enumerations(), 3 * settled, 5000);
    // A file inside the link folder does not change the entries of the device folder. The worker
    // can notice it only if it began to watch the link folder when that appeared.
    touch(dev + "/serial-by-id/usb-TW9");
    QTRY_COMPARE_WITH_TIMEOUT(system.enumerations(), 4 * settled, 5000);

    // The node goes away.
    system.set({builtin("/dev/ttyS0")});
    // The fake list was changed first. In the other order the scans woken by the removal could all
    // run on the old list, and nothing would wake the worker again.
    QVERIFY(QFile::remove(node));
    QTRY_VERIFY_WITH_TIMEOUT(last_list(reports).isEmpty(), 5000);
    QVERIFY(worker.monitored());

    QElapsedTimer stop;
    stop.start();
    worker.shutdown();
    // The worker is asleep with nothing to do, so shutdown has to wake it. The call must return at
    // least half a second before the time at which a slow shutdown would be warned about.
    QVERIFY(stop.elapsed() < WorkerBase::SHUTDOWN_WARNING.count() - 500);
    QVERIFY(worker.isFinished());
}

void TestPortScanWorker::lost_watch_falls_back_to_scanning_every_interval() {
    QTemporaryDir dir;
    const QString dev = dir.filePath("dev");
    const QString virtual_dir = dir.filePath("virtual");
    QVERIFY(QDir().mkpath(dev));
    QVERIFY(QDir().mkpath(virtual_dir));
    const QString ports_file = virtual_dir + "/ports.json";
    write_ports_file(ports_file, R"([{"port": "/tmp/tw-a", "vid": 1027, "pid": 24597}])");
    qputenv(VIRTUAL_PORTS_ENV, ports_file.toUtf8());

    FakeSystemPorts system;
    PortScanWorker::Seams seams;
    seams.list_system_ports = system.lister();
    seams.fingerprint = [] { return std::optional<QByteArray>(); };
    seams.watch = {.device_dir = dev, .link_dir = {}, .virtual_ports_file = ports_file};
    seams.interval = FAST_INTERVAL;
    PortScanWorker worker(nullptr, seams);
    QSignalSpy reports(&worker, &PortScanWorker::found_devices);
    worker.start();
    // Waits until the worker has settled, so that the scans counted after the loss come from the
    // fallback and not from start-up.
    QTRY_COMPARE_WITH_TIMEOUT(system.enumerations(), 1 + PortScanWorker::SETTLE_SCANS, 5000);
    QVERIFY(worker.monitored());

    // Without its folder the ports file could come back unseen: the worker scans again.
    QVERIFY(QDir(virtual_dir).removeRecursively());
    QTRY_VERIFY_WITH_TIMEOUT(!worker.monitored(), 5000);
    const int at_loss = system.enumerations();
    // Nothing changes any more in the device folder, so a growing count means that the worker
    // scans by the interval. Without a fingerprint each of these scans enumerates.
    QTRY_VERIFY_WITH_TIMEOUT(system.enumerations() >= at_loss + 5, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(last_list(reports).isEmpty(), 5000);
    worker.shutdown();
}

void TestPortScanWorker::fallback_when_nothing_can_be_watched() {
    QTemporaryDir dir;
    struct Case {
        const char* name;
        PortWatchPaths watch;
    };
    const QList<Case> cases{
        {"no device folder on this system", {.device_dir = {}, .link_dir = {}, .virtual_ports_file = {}}},
        {"the device folder is missing",
         {.device_dir = dir.filePath("none"), .link_dir = {}, .virtual_ports_file = {}}},
        {"the ports file's folder is missing",
         {.device_dir = dir.path(), .link_dir = {}, .virtual_ports_file = dir.filePath("none/ports.json")}},
    };
    for (const Case& c : cases) {
        FakeSystemPorts system;
        system.set({usb("/dev/ttyUSB4", 0x0403, 0x6015)});
        PortScanWorker::Seams seams;
        seams.list_system_ports = system.lister();
        seams.list_virtual_ports = [] { return QList<SerialPortEntry>{}; };
        seams.fingerprint = [] { return std::optional<QByteArray>(); };  // no fingerprint: every scan enumerates
        seams.watch = c.watch;
        seams.interval = FAST_INTERVAL;
        PortScanWorker worker(nullptr, seams);
        // Checked before start(): whether the folders can be watched is already decided when the
        // worker is constructed.
        QVERIFY2(!worker.monitored(), c.name);
        QSignalSpy reports(&worker, &PortScanWorker::found_devices);
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(reports.count() >= 5, 5000);
        QVERIFY2(system.enumerations() >= 5, c.name);
        QCOMPARE(last_list(reports), (QList<FoundDevice>{{"/dev/ttyUSB4", "Quorvel TrailWren 1", ""}}));
        worker.shutdown();
    }
}

// Scans at the given times with the given fingerprints ("" for none); the expected pattern has a
// "E" for a scan that enumerates and "-" for one that reports the last list again.
void TestPortScanWorker::enumeration_schedule_data() {
    QTest::addColumn<QList<double>>("times");
    QTest::addColumn<QStringList>("fingerprints");
    QTest::addColumn<QString>("pattern");
    const QList<double> every_second{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Times 0, 1 and 2 fall within the three seconds of settling. The last enumeration was at 2,
    // so the next full one is due ten seconds later, at 12.
    QTest::newRow("quiet: the first scans settle, then one in ten")
        << every_second << QStringList(13, "a") << "EEE---------E";
    // The fingerprint changes at 5, which starts a new settling time: 5, 6 and 7 enumerate, and 8
    // is already three seconds after the change.
    QTest::newRow("a change: enumerated for the next three seconds")
        << every_second << QStringList{"a", "a", "a", "a", "a", "b", "b", "b", "b", "b", "b", "b", "b"}
        << "EEE--EEE-----";
    // The return to "a" at 7 is compared with the "b" just before it, not with the older "a". It
    // restarts the settling, which then covers 7, 8 and 9.
    QTest::newRow("a port that goes and comes back is a change too")
        << every_second << QStringList{"a", "a", "a", "a", "a", "a", "b", "a", "a", "a", "a", "a", "a"}
        << "EEE---EEEE---";
    QTest::newRow("no fingerprint: always") << QList<double>{0, 1, 2, 3, 4, 5} << QStringList(6, "") << "EEEEEE";
    // Time counts here, not the number of scans: at 3 the settling is over after a single
    // enumeration. At 20 a full one is overdue, but it starts no new settling, so 21 only repeats
    // the list.
    QTest::newRow("a long pause between scans") << QList<double>{0, 3, 4, 20, 21} << QStringList(5, "a") << "E--E-";
}

void TestPortScanWorker::enumeration_schedule() {
    QFETCH(QList<double>, times);
    QFETCH(QStringList, fingerprints);
    QFETCH(QString, pattern);
    // Kept across the loop, because each answer depends on the earlier fingerprints and
    // enumeration times.
    PortScanSchedule schedule;
    QString seen;
    for (qsizetype i = 0; i < times.size(); ++i) {
        const std::optional<QByteArray> fp =
            fingerprints[i].isEmpty() ? std::nullopt : std::optional<QByteArray>(fingerprints[i].toUtf8());
        seen += schedule.enumeration_due(fp, tw::Seconds(times[i])) ? 'E' : '-';
    }
    QCOMPARE(seen, pattern);
}

void TestPortScanWorker::unchanged_ports_are_reported_without_enumerating() {
    tw::VirtualClock clock;
    // Installed before the worker exists and removed after it is gone, so the worker's schedule
    // sees no other clock.
    const tw::InstalledClock installed(clock);
    QMutex mutex;
    QByteArray fingerprint = "one";
    QList<SerialPortEntry> ports{usb("/dev/ttyUSB0", 0x0403, 0x6015)};
    int enumerations = 0;
    PortScanWorker::Seams seams;
    seams.watch = {};                // the fallback scan
    seams.interval = FAST_INTERVAL;  // the schedule runs on the virtual clock
    seams.list_virtual_ports = [] { return QList<SerialPortEntry>{}; };
    seams.fingerprint = [&]() -> std::optional<QByteArray> {
        QMutexLocker lock(&mutex);
        return fingerprint;
    };
    seams.list_system_ports = [&] {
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
    // Moves to the exact end of the settling time, where a scan no longer enumerates. The worker's
    // waits between scans still pass in real time, so reports keep coming while the virtual clock
    // stands still.
    clock.advance(PortScanSchedule::SETTLE);
    QTRY_VERIFY_WITH_TIMEOUT(reports.count() >= 3, 5000);
    const int settled = enumerated();
    QCOMPARE(last_list(reports), (QList<FoundDevice>{{"/dev/ttyUSB0", "Quorvel TrailWren 1", ""}}));
    {
        // A second tracker whose arrival the fingerprint misses shows with the next full enumeration.
        QMutexLocker lock(&mutex);
        ports << usb("/dev/ttyUSB1", 0x0403, 0x6015);
    }
    const int before = int(reports.count());
    QTRY_VERIFY_WITH_TIMEOUT(reports.count() >= before + 1, 5000);
    // A further report has come without an enumeration, so it repeats the remembered list, which
    // still has one tracker.
    QCOMPARE(enumerated(), settled);
    QCOMPARE(last_list(reports).size(), 1);
    clock.advance(PortScanSchedule::FULL_SCAN_INTERVAL);
    QTRY_COMPARE_WITH_TIMEOUT(last_list(reports).size(), 2, 5000);
    // Exactly one more: after the full enumeration the clock stands still again, so the next one
    // is not due and the later scans repeat its result.
    QCOMPARE(enumerated(), settled + 1);
    {
        // List and fingerprint change under one lock. A scan that sees the new fingerprint and
        // enumerates therefore also gets the shortened list.
        QMutexLocker lock(&mutex);
        ports.removeFirst();
        fingerprint = "two";
    }
    // The one left keeps its number.
    QTRY_COMPARE_WITH_TIMEOUT(last_list(reports), (QList<FoundDevice>{{"/dev/ttyUSB1", "Quorvel TrailWren 2", ""}}),
                              5000);
    worker.shutdown();
    QVERIFY(worker.wait(5000));
}

QTEST_GUILESS_MAIN(TestPortScanWorker)
#include "test_port_scan_worker.moc"
