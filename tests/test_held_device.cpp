// Following the connected tracker through the port scan's reports: by its serial number, by its
// port, back under a new port name, kept in its place (and name) while missing, and let go when
// it stays away while nothing runs on it.
#include "gui/held_device.h"

#include <QTest>

using Devices = QList<FoundDevice>;

namespace {

// A tracker as the scan lists it, with the number the scan gave it.
FoundDevice tracker(const QString& port, const QString& serial, int number) {
    return {port, QStringLiteral("Quorvel TrailWren %1").arg(number), serial};
}

const FoundDevice A = tracker("/dev/a", "TW1", 1);
const FoundDevice B = tracker("/dev/b", "TW2", 2);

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
        const FoundDevice c = tracker("/dev/c", "TW3", 2);
        const FoundDevice a_moved = tracker("/dev/z", "TW1", 1);
        QTest::newRow("same port") << Devices{A} << 0 << Devices{A} << Devices{A} << 0;
        // Plugged in and listed before it: the held tracker keeps its place.
        QTest::newRow("second tracker listed first") << Devices{A} << 0 << Devices{c, A} << Devices{A, c} << 0;
        // Away, it keeps its place and name.
        QTest::newRow("missing: kept in its place") << Devices{A, B} << 0 << Devices{B} << Devices{A, B} << 0;
        QTest::newRow("missing, second place") << Devices{B, A} << 1 << Devices{B} << Devices{B, A} << 1;
        // Back on a port listed after the other one.
        QTest::newRow("back on a new port") << Devices{A, B} << 0 << Devices{B, a_moved} << Devices{a_moved, B} << 0;
        const FoundDevice x = tracker("/dev/x", "TW8", 2);
        QTest::newRow("found by serial among new ports")
            << Devices{A} << 0 << Devices{x, a_moved} << Devices{a_moved, x} << 0;
        // Another tracker that took its port name is not it.
        const FoundDevice other_on_a = tracker("/dev/a", "TW9", 2);
        QTest::newRow("its old port, another serial")
            << Devices{A} << 0 << Devices{other_on_a} << Devices{A, other_on_a} << 0;
        // Without serial numbers: by port, then as the one new port.
        const FoundDevice bare = tracker("/dev/a", "", 1);
        QTest::newRow("no serial: back under a new port")
            << Devices{bare} << 0 << Devices{tracker("/dev/x", "", 1)} << Devices{tracker("/dev/x", "", 1)} << 0;
        const Devices two_new{tracker("/dev/x", "", 2), tracker("/dev/y", "", 3)};
        QTest::newRow("no serial: new ports, none to tell: kept")
            << Devices{bare} << 0 << two_new << Devices{bare, two_new.at(0), two_new.at(1)} << 0;
        const FoundDevice bare_c = tracker("/dev/c", "", 2);
        QTest::newRow("no serial: an old port is not it")
            << Devices{bare, bare_c} << 0 << Devices{bare_c} << Devices{bare, bare_c} << 0;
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
        Devices shown{A, B};
        device.hold(shown.at(0), 0);
        const FoundDevice a_moved = tracker("/dev/z", "TW1", 1);
        for (const Devices& report : {Devices{B}, Devices{B}, Devices{B, a_moved}, Devices{B, a_moved}}) {
            const HeldDevice::Shown result = device.follow(report, shown, true);
            shown = result.devices;
            QCOMPARE(result.held, std::optional<qsizetype>(0));
            QCOMPARE(shown.at(0).name, QString("Quorvel TrailWren 1"));
            QCOMPARE(shown.at(1), B);
        }
        QCOMPARE(shown.at(0).port, QString("/dev/z"));
        QCOMPARE(device.follow({a_moved}, shown, false).devices, Devices{a_moved});
    }

    // Held without a place: it takes the one the next report gives it, and keeps it.
    void place_from_the_next_report() {
        HeldDevice device;
        device.hold(B);
        QCOMPARE(device.follow({A, B}, {}, true).held, std::optional<qsizetype>(1));
        QCOMPARE(device.follow({B, A}, {A, B}, true).devices, (Devices{A, B}));
    }

    void let_go_only_when_idle_and_gone_for_long() {
        for (bool busy : {false, true}) {
            HeldDevice device;
            device.hold(A, 0);
            Devices shown{A};
            for (int scan = 0; scan < HeldDevice::MAX_MISSED_SCANS; ++scan) {
                shown = device.follow({}, shown, busy).devices;
                QCOMPARE(shown, Devices{A});
            }
            const HeldDevice::Shown last = device.follow({}, shown, busy);
            QCOMPARE(last.held.has_value(), busy);
            QCOMPARE(device.device().has_value(), busy);
        }
        // Back in time, the count starts again.
        HeldDevice device;
        device.hold(A, 0);
        for (int scan = 0; scan < 3 * HeldDevice::MAX_MISSED_SCANS; ++scan)
            QVERIFY(device.follow(scan % 5 ? Devices{} : Devices{A}, Devices{A}, false).held);
    }

    void nothing_held_changes_nothing() {
        HeldDevice device;
        const Devices report{tracker("/dev/x", "", 1)};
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
