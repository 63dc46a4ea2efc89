// The reconnect after a reset on the fake tracker, in virtual time: it listens for the boot
// banner without sending anything, reports that wait with its bound and ends it when the banner
// comes; without a banner (or with fixed waits) it waits the whole bound as before. Also the
// console line splitter and the banner rule it relies on.

#include "device/link/console_lines.h"
#include "device/session/tracker_session.h"
#include "support/fake_device_link.h"
#include "support/logging.h"
#include "support/test_clocks.h"

#include <QtTest>

namespace {

// The session's reports: each wait as "start WHAT SECONDS @T" and "end @T", T in virtual
// seconds from `origin`.
class WaitReports final : public QuietReports {
public:
    QStringList waits;
    // Set by the test once the reset is sent, so that expected times count from 0 however far the
    // shared virtual clock has already run.
    double origin = 0;
    void wait_started(const QString& what, double seconds) override {
        // arg() writes a double in its shortest form, so 40.0 becomes "40". A wait of 40 s begun
        // at the origin reads "start tracker boot banner 40 @0".
        waits << QStringLiteral("start %1 %2 @%3").arg(what).arg(seconds).arg(tw::clock().monotonic() - origin);
    }
    // The end doesn't name its wait; it belongs to the start just before it, so the order of the
    // list matters.
    void wait_ended() override { waits << QStringLiteral("end @%1").arg(tw::clock().monotonic() - origin); }
};

using Console = QList<std::pair<double, QString>>;

// Has to match the text the session reports word for word, since whole strings are compared.
const QString LISTEN = QStringLiteral("tracker boot banner");

}  // namespace

// Needed for a Console to travel through a QVariant in addColumn and QFETCH. The alias is needed
// too: the comma in the pair's type would otherwise split it into two macro arguments.
Q_DECLARE_METATYPE(Console)

class TestTrackerResetListen : public QObject {
    Q_OBJECT
    tw::VirtualClock _clock;

private slots:
    void initTestCase() {
        tw::logging::setup();
        // The clock is global to the process, so it has to be in place before a session is made.
        // With it a wait of 40 s costs no real time.
        tw::set_clock(&_clock);
    }
    // The clock is a member of this object, so the global pointer to it must be taken back before
    // the object goes.
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void reconnect_after_reset_data() {
        QTest::addColumn<Console>("console");
        QTest::addColumn<QString>("banner_setting");  // "": the default
        QTest::addColumn<bool>("fixed_waits");
        QTest::addColumn<QStringList>("waits");
        // True just in the rows where the awaited banner comes within the bound; in the others the
        // port is reopened without a word to the tracker.
        QTest::addColumn<bool>("echo");  // an echo follows the reopen

        const QString banner = FakeTracker::BANNER;
        // The times add up from the banner: listening ends at 3 s, one second of port settling
        // follows, so the last end is at 4 s. Without a banner the same sum is 40 + 1 = 41.
        QTest::newRow("banner after 3 s")
            << Console{{3, banner}} << QString() << false
            << QStringList{"start " + LISTEN + " 40 @0", "end @3", "start port settle 1 @3", "end @4"} << true;
        QTest::newRow("no banner: the whole bound")
            << Console{} << QString() << false
            << QStringList{"start " + LISTEN + " 40 @0", "end @40", "start port settle 1 @40", "end @41"} << false;
        // With fixed waits the report has another label, and the banner at 3 s neither shortens
        // the wait nor leads to an echo.
        QTest::newRow("fixed waits: the banner is not awaited")
            << Console{{3, banner}} << QString() << true
            << QStringList{"start tracker reset 40 @0", "end @40", "start port settle 1 @40", "end @41"} << false;
        // The line at 2 s has the banner's words in another order and must not match. The
        // replacement character, the control byte and the blank before the real banner are
        // skipped, so the wait ends at 7 s.
        QTest::newRow("boot log, then the banner (a glitch byte before it)")
            << Console{{1, "[00:00:00.002,000] <inf> spi_nor: mx25r64@0: 8 MiBy flash"},
                       {2, "Booting, *** not the banner"},
                       {7, QChar(0xfffd) + QStringLiteral("\x01 ") + banner}}
            << QString() << false
            << QStringList{"start " + LISTEN + " 40 @0", "end @7", "start port settle 1 @7", "end @8"} << true;
        QTest::newRow("MCUboot's own banner is not the application's")
            << Console{{1, "*** Booting MCUboot v2.1.0-dev-ae1ee57f3906 ***"}, {15, banner}} << QString() << false
            << QStringList{"start " + LISTEN + " 40 @0", "end @15", "start port settle 1 @15", "end @16"} << true;
        // A setting replaces the default banner and isn't added to it: the default one at 2 s is
        // passed over and the wait goes on to 5 s.
        QTest::newRow("a banner of our own")
            << Console{{2, banner}, {5, "TrailWren app 2.0.1 up"}} << "TrailWren app" << false
            << QStringList{"start " + LISTEN + " 40 @0", "end @5", "start port settle 1 @5", "end @6"} << true;
        QTest::newRow("a banner of our own that never comes")
            << Console{{2, banner}} << "TrailWren app" << false
            << QStringList{"start " + LISTEN + " 40 @0", "end @40", "start port settle 1 @40", "end @41"} << false;
        // The banner comes at 41 s, just as the settling ends. It must not count any more, so
        // there is no echo.
        QTest::newRow("banner after the bound")
            << Console{{41, banner}} << QString() << false
            << QStringList{"start " + LISTEN + " 40 @0", "end @40", "start port settle 1 @40", "end @41"} << false;
    }
    void reconnect_after_reset() {
        QFETCH(Console, console);
        QFETCH(QString, banner_setting);
        QFETCH(bool, fixed_waits);
        QFETCH(QStringList, waits);
        QFETCH(bool, echo);

        FakeTracker tracker;
        tracker.boot_console = console;
        WaitReports reports;
        TrackerSession session(reports, TrackerSession::Seams{.make_link = tracker.link_factory()});
        // An empty cell means the setter isn't called, which tests the session's built-in banner
        // and not an empty setting.
        if (!banner_setting.isEmpty()) session.set_boot_banner(banner_setting);
        session.set_fixed_reset_waits(fixed_waits);
        session.open_link(FakeTracker::PORT);
        // The link has to be open and the reset sent before the reconnect. This request is the
        // "sent 0/5" that each row expects in the traffic.
        session.link().request_retry(smp::ResetRequest{});
        reports.origin = _clock.monotonic();  // the reset takes no virtual time

        session.request_stop();  // not a stop point: the reconnect runs to its end all the same
        session.reconnect_after_reset(40);
        QCOMPARE(reports.waits, waits);

        // Nothing reached the tracker from the reset until the reopen; then one echo or nothing.
        QStringList sent;
        // Only the tracker's "sent" events are kept, and their first word is cut off so that the
        // comparison doesn't depend on it.
        for (const QString& event : tracker.traffic())
            if (event.contains(" sent ")) sent << event.section(' ', 1, -1);
        // The pairs are SMP group and command: 0/5 is the reset, 0/0 the echo. An echo sent while
        // the tracker was still booting would show up here as an extra entry.
        QCOMPARE(sent, echo ? QStringList({"sent 0/5", "sent 0/0"}) : QStringList({"sent 0/5"}));
        // One open link means that the old one was closed before the new one took its place.
        QCOMPARE(tracker.open_links(), 1);
    }

    // The port fails under the rebooting tracker: the bound is waited out and the port reopened.
    void listening_on_a_failing_port_waits_the_bound() {
        FakeTracker tracker;
        WaitReports reports;
        TrackerSession session(reports, TrackerSession::Seams{.make_link = tracker.link_factory()});
        session.open_link(FakeTracker::PORT);
        session.link().request_retry(smp::ResetRequest{});
        // Set only now, because opening the link and sending the reset still need a working port.
        tracker.gone = true;
        // Forgets the sleeps recorded so far, so the list below holds those of the reconnect
        // alone.
        _clock.clear();
        QVERIFY_THROWS_EXCEPTION(std::exception, session.reconnect_after_reset(20));
        // The reconnect ends with an exception, yet both waits are there: the full bound of 20 s
        // and the second for the port to settle. Failing early would leave a shorter list.
        QCOMPARE(_clock.sleeps(), (QList<double>{20, 1}));
    }

    void console_lines_data() {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("CR, LF and CR LF end lines; empty lines are dropped")
            << QList<QByteArray>{"one\r\ntwo\nthree\rfour\r\n\r\n\n"} << QStringList{"one", "two", "three", "four"};
        // The three bytes e2 80 94 are one character, so decoding read by read would spoil it. The
        // LF that opens the last piece belongs to the CR before it and gives no empty line; "next"
        // has no line end yet and isn't returned.
        QTest::newRow("a line across reads, a multi-byte character cut in two")
            << QList<QByteArray>{"*** Boo", "ting nRF Connect SDK \xe2\x80", "\x94 ***\r", "\nnext"}
            << QStringList{QStringLiteral("*** Booting nRF Connect SDK \u2014 ***")};
        // A line is cut at 512 characters, so 1100 come out as 512 + 512 + 76 and unending noise
        // can't pile up.
        QTest::newRow("an endless line is cut") << QList<QByteArray>{QByteArray(1100, 'x') + "\n"}
                                                << QStringList{QString(512, 'x'), QString(512, 'x'), QString(76, 'x')};
        QTest::newRow("bytes that are not UTF-8")
            << QList<QByteArray>{"\xff\xfe*** Booting\n"} << QStringList{QStringLiteral("\ufffd\ufffd*** Booting")};
    }
    void console_lines() {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QStringList, lines);
        ConsoleLines console;
        QStringList got;
        for (const QByteArray& piece : pieces) {
            // A piece may complete several lines or none, so the splitter is emptied after each
            // one. An unfinished rest stays inside it until the next piece.
            console.feed(piece);
            while (const std::optional<QString> line = console.next()) got << *line;
        }
        QCOMPARE(got, lines);
    }

    void boot_lines_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("banner");
        QTest::addColumn<int>("kind");
        // The kinds go through the table as int, which spares the enum a metatype declaration.
        const int other = int(BootLine::Other), app = int(BootLine::ApplicationBanner),
                  boot = int(BootLine::BootloaderBanner);
        QTest::newRow("Zephyr's banner") << "*** Booting nRF Connect SDK v2.6.1 ***"
                                         << "*** Booting" << app;
        QTest::newRow("older Zephyr") << "*** Booting Zephyr OS build v3.4.99-ncs1 ***"
                                      << "*** Booting" << app;
        // This line begins with the banner setting just like the application's, so the prefix
        // alone can't decide and the bootloader has to be told apart.
        QTest::newRow("MCUboot's") << "*** Booting MCUboot v2.0.99-dev ***"
                                   << "*** Booting" << boot;
        // The banner must begin the line; printable text before it rules it out, unlike the
        // control bytes and blanks of the next row.
        QTest::newRow("a log line naming it") << "<inf> main: *** Booting"
                                              << "*** Booting" << other;
        // QStringLiteral keeps the full length, while a plain C string would end at the leading
        // zero byte.
        QTest::newRow("control bytes first") << QStringLiteral("\x00\x7f\t *** Booting x") << "*** Booting" << app;
        QTest::newRow("an empty banner setting matches nothing") << "*** Booting x"
                                                                 << "" << other;
        QTest::newRow("case counts") << "*** booting x"
                                     << "*** Booting" << other;
    }
    void boot_lines() {
        QFETCH(QString, line);
        QFETCH(QString, banner);
        QFETCH(int, kind);
        QCOMPARE(int(::classify_boot_line(line, banner)), kind);
    }
};

QTEST_GUILESS_MAIN(TestTrackerResetListen)
#include "test_tracker_reset_listen.moc"
