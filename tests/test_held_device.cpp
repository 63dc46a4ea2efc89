// Following the connected tracker through the port scan's reports: by its serial number, by its
// port, back under a new port name, kept in its place (and name) while missing, and let go when
// it stays away while nothing runs on it.
#include "gui/held_device.h"

#include <QTest>

using Devices = QList<FoundDevice>;

namespace {

// A tracker as the scan lists it; the name comes from its place in the list.
FoundDevice tracker(const QString& port, const QString& serial = {}) { return {port, QString(), serial}; }

Devices named(Devices devices) {
    PortScanWorker::name_by_position(devices);
    return devices;
}

const FoundDevice A = tracker("/dev/a", "TW1");
const FoundDevice B = tracker("/dev/b", "TW2");

}  // namespace

class TestHeldDevice : public QObject {
    Q_OBJECT
private slots:
    void follows_the_tracker_data() {
        QTest::addColumn<Devices>("before");  // shown so far; the held one is `held_before` in it
        QTest::addColumn<int>("held_before");
        QTest::addColumn<Devices>("report");
        QTest::addColumn<Devices>("shown");
        QTest::addColumn<int>("held");  // index in `shown`
        const FoundDevice c = tracker("/dev/c", "TW3");
        const FoundDevice a_moved = tracker("/dev/z", "TW1");
        QTest::newRow("same port") << named({A}) << 0 << named({A}) << named({A}) << 0;
        // Plugged in and listed before it: the held tracker keeps its place.
        QTest::newRow("second tracker listed first") << named({A}) << 0 << named({c, A}) << named({A, c}) << 0;
        // Away, it keeps its place and name, and the other keeps "2" instead of becoming the lone one.
        QTest::newRow("missing: kept in its place") << named({A, B}) << 0 << named({B}) << named({A, B}) << 0;
        QTest::newRow("missing, second place") << named({B, A}) << 1 << named({B}) << named({B, A}) << 1;
        // Back on a port listed after the other one, under the scan's other position name.
        QTest::newRow("back on a new port under a new name")
            << named({A, B}) << 0 << named({B, a_moved}) << named({a_moved, B}) << 0;
        QTest::newRow("found by serial among new ports")
            << named({A}) << 0 << named({tracker("/dev/x", "TW8"), a_moved})
            << named({a_moved, tracker("/dev/x", "TW8")}) << 0;
        // Another tracker that took its port name is not it.
        QTest::newRow("its old port, another serial")
            << named({A}) << 0 << named({tracker("/dev/a", "TW9")}) << named({A, tracker("/dev/a", "TW9")}) << 0;
        // Without serial numbers: by port, then as the one new port.
        const FoundDevice bare = tracker("/dev/a");
        QTest::newRow("no serial: back under a new port")
            << named({bare}) << 0 << named({tracker("/dev/x")}) << named({tracker("/dev/x")}) << 0;
        const Devices two_new{tracker("/dev/x"), tracker("/dev/y")};
        QTest::newRow("no serial: new ports, none to tell: kept")
            << named({bare}) << 0 << named(two_new) << named({bare, tracker("/dev/x"), tracker("/dev/y")}) << 0;
        QTest::newRow("no serial: an old port is not it")
            << named({bare, tracker("/dev/c")}) << 0 << named({tracker("/dev/c")}) << named({bare, tracker("/dev/c")})
            << 0;
    }
    void follows_the_tracker() {
        QFETCH(Devices, before);
        QFETCH(int, held_before);
        QFETCH(Devices, report);
        QFETCH(Devices, shown);
        QFETCH(int, held);
        HeldDevice device;
        device.hold(before.at(held_before), held_before);
        const HeldDevice::Shown result = device.follow(report, before, false);
        QCOMPARE(result.devices, shown);
        QCOMPARE(result.held, std::optional<qsizetype>(held));
        QCOMPARE(device.device(), std::optional<FoundDevice>(shown.at(held)));
    }

    // A UART switch: gone for a few scans, back on a new port; the other tracker's name never moves.
    void through_a_reenumeration_with_two_trackers() {
        HeldDevice device;
        Devices shown = named({A, B});
        device.hold(shown.at(0), 0);
        const FoundDevice a_moved = tracker("/dev/z", "TW1");
        for (const Devices& report : {named({B}), named({B}), named({B, a_moved}), named({B, a_moved})}) {
            const HeldDevice::Shown result = device.follow(report, shown, true);
            shown = result.devices;
            QCOMPARE(result.held, std::optional<qsizetype>(0));
            QCOMPARE(shown.at(0).name, QString("Quorvel TrailWren 1"));
            QCOMPARE(shown.at(1), (FoundDevice{"/dev/b", "Quorvel TrailWren 2", "TW2"}));
        }
        QCOMPARE(shown.at(0).port, QString("/dev/z"));
        // The other one unplugged: the held tracker is the lone one now.
        QCOMPARE(device.follow(named({a_moved}), shown, false).devices, named({a_moved}));
    }

    // Held without a place: it takes the one the next report gives it, and keeps it.
    void place_from_the_next_report() {
        HeldDevice device;
        device.hold(B);
        QCOMPARE(device.follow(named({A, B}), {}, true).held, std::optional<qsizetype>(1));
        QCOMPARE(device.follow(named({B, A}), named({A, B}), true).devices, named({A, B}));
    }

    void let_go_only_when_idle_and_gone_for_long() {
        for (bool busy : {false, true}) {
            HeldDevice device;
            device.hold(A, 0);
            Devices shown{A};
            for (int scan = 0; scan < HeldDevice::MAX_MISSED_SCANS; ++scan) {
                shown = device.follow({}, shown, busy).devices;
                QCOMPARE(shown, named({A}));
            }
            const HeldDevice::Shown last = device.follow({}, shown, busy);
            QCOMPARE(last.held.has_value(), busy);
            QCOMPARE(device.device().has_value(), busy);
        }
        // Back in time, the count starts again.
        HeldDevice device;
        device.hold(A, 0);
        for (int scan = 0; scan < 3 * HeldDevice::MAX_MISSED_SCANS; ++scan)
            QVERIFY(device.follow(scan % 5 ? Devices{} : named({A}), named({A}), false).held);
    }

    void nothing_held_changes_nothing() {
        HeldDevice device;
        const Devices report = named({tracker("/dev/x")});
        const HeldDevice::Shown result = device.follow(report, {A}, true);
        QCOMPARE(result.devices, report);
        QVERIFY(!result.held);
        device.hold(A, 0);
        device.release();
        QVERIFY(!device.follow({}, {A}, true).held);
    }
};

QTEST_APPLESS_MAIN(TestHeldDevice)
#include "test_held_device.moc"
