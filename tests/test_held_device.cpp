// Following the connected tracker through the port scan's reports: by its port, back under a new
// port name, kept while missing, and let go when it stays away while nothing runs on it.
#include "gui/held_device.h"

#include <QTest>

using Devices = QList<FoundDevice>;

namespace {
const FoundDevice A{"/dev/a", "Quorvel TrailWren"};
}

class TestHeldDevice : public QObject {
    Q_OBJECT
private slots:
    void follows_the_tracker_data() {
        QTest::addColumn<Devices>("before");
        QTest::addColumn<Devices>("report");
        QTest::addColumn<Devices>("shown");
        QTest::addColumn<int>("held");  // index in `shown`
        const FoundDevice b{"/dev/b", "Quorvel TrailWren"};
        const FoundDevice c{"/dev/c", "Quorvel TrailWren 2"};
        QTest::newRow("same port") << Devices{A} << Devices{A} << Devices{A} << 0;
        // A second tracker renames it; the first in the list is the other one.
        const Devices renamed{{"/dev/c", "Quorvel TrailWren 1"}, {"/dev/a", "Quorvel TrailWren 2"}};
        QTest::newRow("renamed by a second tracker") << Devices{A} << renamed << renamed << 1;
        QTest::newRow("missing: kept at the end") << Devices{A, c} << Devices{c} << Devices{c, A} << 1;
        QTest::newRow("back under a new port") << Devices{A} << Devices{b} << Devices{b} << 0;
        // Back on a new port under another position's name, while the other tracker took its old
        // name: the one new port is it, whatever the names say.
        const Devices moved_and_renamed{{"/dev/c", "Quorvel TrailWren 1"}, {"/dev/b", "Quorvel TrailWren 2"}};
        QTest::newRow("back under a new port and a new name")
            << Devices{A, c} << moved_and_renamed << moved_and_renamed << 1;
        const Devices two_new{{"/dev/x", "Quorvel TrailWren 1"}, {"/dev/y", "Quorvel TrailWren"}};
        QTest::newRow("among new ports, by its name") << Devices{A} << two_new << two_new << 1;
        const Devices two_other{{"/dev/x", "Quorvel TrailWren 1"}, {"/dev/y", "Quorvel TrailWren 2"}};
        QTest::newRow("new ports, none to tell: kept") << Devices{A} << two_other << (two_other + Devices{A}) << 2;
        QTest::newRow("an old port is not it") << Devices{A, c} << Devices{{"/dev/c", "Quorvel TrailWren"}}
                                               << Devices{{"/dev/c", "Quorvel TrailWren"}, A} << 1;
    }
    void follows_the_tracker() {
        QFETCH(Devices, before);
        QFETCH(Devices, report);
        QFETCH(Devices, shown);
        QFETCH(int, held);
        HeldDevice device;
        device.hold(A);
        const HeldDevice::Shown result = device.follow(report, before, false);
        QCOMPARE(result.devices, shown);
        QCOMPARE(result.held, std::optional<qsizetype>(held));
        QCOMPARE(device.device(), std::optional<FoundDevice>(shown.at(held)));
    }

    void let_go_only_when_idle_and_gone_for_long() {
        for (bool busy : {false, true}) {
            HeldDevice device;
            device.hold(A);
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
        device.hold(A);
        for (int scan = 0; scan < 3 * HeldDevice::MAX_MISSED_SCANS; ++scan)
            QVERIFY(device.follow(scan % 5 ? Devices{} : Devices{A}, {A}, false).held);
    }

    void nothing_held_changes_nothing() {
        HeldDevice device;
        const Devices report{{"/dev/x", "Quorvel TrailWren"}};
        const HeldDevice::Shown result = device.follow(report, {A}, true);
        QCOMPARE(result.devices, report);
        QVERIFY(!result.held);
        device.hold(A);
        device.release();
        QVERIFY(!device.follow({}, {A}, true).held);
    }
};

QTEST_APPLESS_MAIN(TestHeldDevice)
#include "test_held_device.moc"
