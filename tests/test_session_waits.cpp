// What the waits of a session tell the window, in virtual time on the fake tracker: what is
// awaited, its bound, the try of a retry loop it follows (of how many) and the whole step's bound.

#include "device/operations/capability_query.h"
#include "device/operations/uploads.h"
#include "device/session/tracker_session.h"
#include "support/fake_device_link.h"
#include "support/logging.h"
#include "support/test_clocks.h"

#include <QtTest>

using namespace std::chrono_literals;

namespace {

class RecordedWaits final : public QuietReports {
public:
    QStringList waits;
    void wait_started(const DeviceWait& wait) override {
        waits << QStringLiteral("%1 %2ms try %3/%4 step %5ms")
                     .arg(awaited_name(wait.what))
                     .arg(wait.bound.count())
                     .arg(wait.attempt)
                     .arg(wait.attempts)
                     .arg(wait.step_bound.count());
    }
};

}  // namespace

class TestSessionWaits : public QObject {
    Q_OBJECT
    tw::VirtualClock _clock;

private slots:
    void initTestCase() {
        tw::logging::setup();
        tw::set_clock(&_clock);
    }
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void waits_carry_their_try_and_step_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("waits");
        QTest::addColumn<QList<double>>("sleeps");  // all the session asked the clock for
        // Three reads of 2 s at most with 2-s pauses between; the last failure waits no more.
        QTest::newRow("capabilities read answered with another error")
            << 0
            << QStringList{"capabilities retry 2000ms try 1/3 step 10000ms",
                           "capabilities retry 2000ms try 2/3 step 10000ms"}
            << QList<double>{2.0, 2.0};
        // An upload's time is the line's: no step bound.
        QTest::newRow("upload refused twice, then through")
            << 1 << QStringList{"upload retry 100ms try 1/3 step 0ms", "upload retry 100ms try 2/3 step 0ms"}
            << QList<double>{0.1, 0.1};
        QTest::newRow("reconnect with fixed waits: no retry loop")
            << 2 << QStringList{"tracker reset 20000ms try 0/0 step 21000ms", "port settle 1000ms try 0/0 step 21000ms"}
            << QList<double>{20.0, 1.0};
        // The FT-X's pins settle 0.12 s either way; the port, away 0.15 s, is looked for every
        // 0.08 s as ever (found 0.2 s after the switch) or every 0.02 s (at 0.16 s).
        QTest::newRow("UART switch with fixed waits") << 3 << QStringList{} << QList<double>{0.12, 0.08};
        QTest::newRow("UART switch") << 4 << QStringList{} << QList<double>{0.12, 0.02, 0.02};
    }
    void waits_carry_their_try_and_step() {
        QFETCH(int, kind);
        QFETCH(QStringList, waits);
        QFETCH(QList<double>, sleeps);
        FakeTracker tracker;
        RecordedWaits reports;
        TrackerSession session(
            reports, TrackerSession::Seams{.make_link = tracker.link_factory(), .uart = tracker.uart_seams()});
        session.open_link(FakeTracker::PORT);
        _clock.clear();
        switch (kind) {
            case 0:
                // Another error is tried again; a definite "no such group" would end the tries at once.
                tracker.missing_group_rc = 1;
                tracker.capabilities.reset();
                CapabilityQuery(session).fetch(QStringLiteral("1.0.0"));
                break;
            case 1:
                tracker.failing_uploads = 2;
                Uploads(session).image(QByteArray(2000, 'x'), 3);
                break;
            case 2:
                session.reconnect().set_fixed_waits(true);
                session.reconnect().after_reset(session.link(), 20s);
                break;
            default:
                session.uart().set_fixed_waits(kind == 3);
                tracker.port_away_s = 0.15;
                session.set_active_port(FakeTracker::PORT);
                session.select_uart(UartSelect::UartBle);
                QCOMPARE(tracker.uart_switches(), QStringList{FakeTracker::SERIAL + " 0x66"});
                QVERIFY(session.has_link());
        }
        QCOMPARE(reports.waits, waits);
        QCOMPARE(_clock.sleeps(), sleeps);
    }
};

QTEST_GUILESS_MAIN(TestSessionWaits)
#include "test_session_waits.moc"
