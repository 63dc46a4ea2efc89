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
        // Three reads of 2 s at most with 2-s pauses between; the last failure waits no more.
        QTest::newRow("capabilities read answered with another error")
            << 0
            << QStringList{"capabilities retry 2000ms try 1/3 step 10000ms",
                           "capabilities retry 2000ms try 2/3 step 10000ms"};
        // An upload's time is the line's: no step bound.
        QTest::newRow("upload refused twice, then through")
            << 1 << QStringList{"upload retry 100ms try 1/3 step 0ms", "upload retry 100ms try 2/3 step 0ms"};
        QTest::newRow("reconnect with fixed waits: no retry loop")
            << 2
            << QStringList{"tracker reset 20000ms try 0/0 step 21000ms", "port settle 1000ms try 0/0 step 21000ms"};
    }
    void waits_carry_their_try_and_step() {
        QFETCH(int, kind);
        QFETCH(QStringList, waits);
        FakeTracker tracker;
        RecordedWaits reports;
        TrackerSession session(reports, TrackerSession::Seams{.make_link = tracker.link_factory()});
        session.open_link(FakeTracker::PORT);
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
            default:
                session.reconnect().set_fixed_waits(true);
                session.reconnect().after_reset(session.link(), 20s);
        }
        QCOMPARE(reports.waits, waits);
    }
};

QTEST_GUILESS_MAIN(TestSessionWaits)
#include "test_session_waits.moc"
