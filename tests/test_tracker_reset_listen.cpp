// The reconnect after a reset on the fake tracker, in virtual time: it listens for the boot
// banner without sending anything, reports that wait with its bound and ends it when the banner
// comes, then reopens and echoes at once; without a banner (or with fixed waits) it waits the
// whole bound and lets the port settle as before. On a serial
// port, only what the tracker prints after the reset's answer can be its banner. Also the console
// line splitter and the banner rule it relies on.

#include "device/link/console_lines.h"
#include "device/session/tracker_session.h"
#include "smp/framing.h"
#include "smp/packet.h"
#include "support/fake_device_link.h"
#include "support/logging.h"
#include "support/pty_pair.h"
#include "support/test_clocks.h"

#include <QCborMap>
#include <QCborValue>
#include <QtTest>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// The session's reports: each wait as "start WHAT SECONDS @T" and "end @T", T in virtual
// seconds from `origin`.
class WaitReports final : public QuietReports {
public:
    QStringList waits;
    // Set right after the reset, so that the reports and the rows' console times count from the
    // same moment.
    tw::Seconds origin{};
    QList<DeviceWait> started;
    void wait_started(const DeviceWait& wait) override {
        started << wait;
        waits << QStringLiteral("start %1 %2 @%3")
                     .arg(awaited_name(wait.what))
                     .arg(tw::Seconds(wait.bound).count())
                     .arg((tw::clock().now() - origin).count());
    }
    void wait_ended() override { waits << QStringLiteral("end @%1").arg((tw::clock().now() - origin).count()); }
};

using Console = QList<std::pair<double, QString>>;
using Feeds = QList<std::pair<QByteArray, bool>>;  // bytes, and whether printed before an answer

const QString LISTEN = QStringLiteral("tracker boot banner");
const QString PIECE = QStringLiteral("(not whole) ");  // marks a line that is not whole

// A tracker on a pseudo-terminal: answers every request (an echo with its text), the reset's
// answer in one write between `before_answer` and `after_answer`; remembers the commands
// (group/command) it was sent.
class PtyTracker {
public:
    // The callback handed to the responder does all the answering: it takes raw bytes from the
    // port and returns the raw bytes to send back. It captures `this`, so the members it uses must
    // be declared ahead of `_responder`.
    PtyTracker(QByteArray before_answer, QByteArray after_answer)
        : _before_answer(std::move(before_answer)),
          _after_answer(std::move(after_answer)),
          _responder(_pty, [this](const QByteArray& in) {
              QByteArray out;
              // The callback runs on the responder's thread while the test reads `_commands`
              // through commands(), so both sides take this lock.
              std::lock_guard lock(_mutex);
              // The decoder is a member because a read may end in the middle of a frame, and what
              // was begun must last until the next call. One read may also complete several
              // packets, hence the loop.
              for (const QByteArray& bytes : _decoder.feed(in)) {
                  const std::optional<smp::Packet> request = smp::decode_packet(bytes);
                  if (!request) continue;
                  const smp::Header& h = request->header;
                  _commands << QStringLiteral("%1/%2").arg(h.group).arg(h.command);
                  const bool reset = h.group == smp::group::OS && h.command == smp::command::OS_RESET;
                  QCborMap body;
                  // An echo request carries its text under "d" and the answer returns it under
                  // "r"; for other commands the body stays an empty map.
                  if (h.group == smp::group::OS && h.command == smp::command::OS_ECHO)
                      body.insert(QStringLiteral("r"), QCborValue::fromCbor(request->payload).toMap().value("d"));
                  // A copy of the request's header keeps its group and command; just the op is
                  // turned into a response.
                  smp::Header answer = h;
                  answer.op = smp::response_op(h.op);
                  // Both texts go into the same buffer as the reset's answer, so the session can
                  // receive them in one read and has to tell by position which came first.
                  if (reset) out += _before_answer;
                  out += smp::encode_frames(smp::encode_packet(answer, QCborValue(body).toCbor()));
                  if (reset) out += _after_answer;
              }
              return out;
          }) {}
    // The callback locks the mutex and fills the command list, so its thread has to end before
    // those members are destroyed.
    ~PtyTracker() { _responder.stop(); }

    PtyPair& pty() { return _pty; }
    QStringList commands() const {
        std::lock_guard lock(_mutex);
        return _commands;
    }

private:
    const QByteArray _before_answer;
    const QByteArray _after_answer;
    PtyPair _pty;
    mutable std::mutex _mutex;
    smp::FrameDecoder _decoder;
    QStringList _commands;
    PtyResponder _responder;  // last: its thread starts once everything else exists
};

}  // namespace

// The macro takes a single argument, and the comma in std::pair<double, QString> would split it in
// two; the alias keeps that comma out of it.
Q_DECLARE_METATYPE(Console)
Q_DECLARE_METATYPE(Feeds)

class TestTrackerResetListen : public QObject {
    Q_OBJECT
    tw::VirtualClock _clock;

private slots:
    void initTestCase() {
        tw::logging::setup();
        // The clock is installed for the whole process, so the waits below run in virtual time and
        // their length can be checked to the second.
        tw::set_clock(&_clock);
    }
    // Takes the pointer to `_clock` back out before the test object that owns it goes away.
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void reconnect_after_reset_data() {
        // Pairs of seconds since the reset and the line the tracker prints then; the 40 in the
        // expected waits is the bound that reconnect_after_reset() passes on.
        QTest::addColumn<Console>("console");
        QTest::addColumn<QString>("banner_setting");  // "": the default
        QTest::addColumn<bool>("fixed_waits");
        QTest::addColumn<QStringList>("waits");
        QTest::addColumn<bool>("echo");  // an echo follows the reopen

        const QString banner = FakeTracker::BANNER;
        // A banner at 3 s ends the listening there, 37 s early; it shows that the tracker is up,
        // so the port settle wait is left out and the echo follows at once.
        QTest::newRow("banner after 3 s") << Console{{3, banner}} << QString() << false
                                          << QStringList{"start " + LISTEN + " 40 @0", "end @3"} << true;
        QTest::newRow("no banner: the whole bound")
            << Console{} << QString() << false
            << QStringList{"start " + LISTEN + " 40 @0", "end @40", "start port settle 1 @40", "end @41"} << false;
        QTest::newRow("fixed waits: the banner is not awaited")
            << Console{{3, banner}} << QString() << true
            << QStringList{"start tracker reset 40 @0", "end @40", "start port settle 1 @40", "end @41"} << false;
        // A line counts when the banner stands at its start. The one at 2 s has the stars in the
        // middle, so listening goes on; the one at 7 s matches because the replacement character,
        // the control byte and the blank ahead of the banner are passed over.
        QTest::newRow("boot log, then the banner (a glitch byte before it)")
            << Console{{1, "[00:00:00.002,000] <inf> spi_nor: mx25r64@0: 8 MiBy flash"},
                       {2, "Booting, *** not the banner"},
                       {7, QChar(0xfffd) + QStringLiteral("\x01 ") + banner}}
            << QString() << false << QStringList{"start " + LISTEN + " 40 @0", "end @7"} << true;
        QTest::newRow("MCUboot's own banner is not the application's")
            << Console{{1, "*** Booting MCUboot v2.1.0-dev-ae1ee57f3906 ***"}, {15, banner}} << QString() << false
            << QStringList{"start " + LISTEN + " 40 @0", "end @15"} << true;
        // A setting takes the place of the default, so the usual banner at 2 s is now an ordinary
        // line and the wait lasts until 5 s.
        QTest::newRow("a banner of our own") << Console{{2, banner}, {5, "TrailWren app 2.0.1 up"}} << "TrailWren app"
                                             << false << QStringList{"start " + LISTEN + " 40 @0", "end @5"} << true;
        QTest::newRow("a banner of our own that never comes")
            << Console{{2, banner}} << "TrailWren app" << false
            << QStringList{"start " + LISTEN + " 40 @0", "end @40", "start port settle 1 @40", "end @41"} << false;
        QTest::newRow("banner after the bound")
            << Console{{41, banner}} << QString() << false
            << QStringList{"start " + LISTEN + " 40 @0", "end @40", "start port settle 1 @40", "end @41"} << false;
        QTest::newRow("banner behind a clear screen") << Console{{3, "\x1b[2J\x1b[H" + banner}} << QString() << false
                                                      << QStringList{"start " + LISTEN + " 40 @0", "end @3"} << true;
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
        // An empty setting would match no line at all, as boot_lines shows, so the default has to
        // be left alone when the column is empty.
        if (!banner_setting.isEmpty()) session.reconnect().set_boot_banner(banner_setting);
        session.reconnect().set_fixed_waits(fixed_waits);
        session.open_link(FakeTracker::PORT);
        session.link().request_retry(smp::ResetRequest{});
        reports.origin = _clock.now();  // the reset takes no virtual time

        session.request_stop();  // not a stop point: the reconnect runs to its end all the same
        session.reconnect().after_reset(session.link(), 40s);
        QCOMPARE(reports.waits, waits);

        // Nothing reached the tracker from the reset until the reopen; then one echo or nothing.
        QStringList sent;
        for (const QString& event : tracker.traffic())
            if (event.contains(" sent ")) sent << event.section(' ', 1, -1);
        // 0/5 is the reset and 0/0 the echo, as group and command; anything sent while listening
        // would show up between them.
        QCOMPARE(sent, echo ? QStringList({"sent 0/5", "sent 0/0"}) : QStringList({"sent 0/5"}));
        QCOMPARE(tracker.open_links(), 1);
    }

    // A real port: text printed before the reset's answer comes from the firmware that was
    // reset, so the banner counts (and an echo follows) only when printed after the answer, be it
    // in the answer's own write or later.
    void banner_only_after_the_reset_answer_data() {
        QTest::addColumn<QByteArray>("before_answer");
        QTest::addColumn<QByteArray>("after_answer");  // in the same write
        QTest::addColumn<QByteArray>("later");         // once the answer was read
        QTest::addColumn<bool>("echo");
        const QByteArray banner = FakeTracker::BANNER.toUtf8() + "\r\n";
        QTest::newRow("later") << QByteArray() << QByteArray() << banner << true;
        QTest::newRow("right after the answer") << QByteArray() << banner << QByteArray() << true;
        QTest::newRow("later, the old firmware's log before the answer")
            << QByteArray("<inf> os_mgmt: reset\r\n") << QByteArray() << banner << true;
        QTest::newRow("before the answer") << banner << QByteArray() << QByteArray() << false;
        // Joined, the two parts read as a proper banner, but the line was begun by the old
        // firmware, so it may not count.
        QTest::newRow("begun before the answer, ended right after")
            << QByteArray("*** Booting nRF") << QByteArray(" Connect SDK v2.6.1 ***\r\n") << QByteArray() << false;
        // 500 bytes of noise and the 12 characters of "*** Booting " fill a piece of 512, which
        // parts those words from "MCUboot". Neither piece may pass for the application's banner.
        QTest::newRow("MCUboot's banner past 500 bytes of line noise")
            << QByteArray() << QByteArray() << QByteArray(500, '\xff') + "*** Booting MCUboot v2.1.0 ***\r\n"
            << false;
    }
    void banner_only_after_the_reset_answer() {
        QFETCH(QByteArray, before_answer);
        QFETCH(QByteArray, after_answer);
        QFETCH(QByteArray, later);
        QFETCH(bool, echo);
        PtyTracker tracker(before_answer, after_answer);
        QVERIFY(tracker.pty().ok());
        QuietReports reports;
        TrackerSession session(reports, TrackerSession::Seams{});
        session.open_link(tracker.pty().slave_path());
        session.link().request_retry(smp::ResetRequest{});
        // request_retry() has returned with the answer by now, so this text is sure to come after
        // it.
        QVERIFY(tracker.pty().write_master(later));

        session.reconnect().after_reset(session.link(), 500ms);
        const QString reset = QStringLiteral("%1/%2").arg(smp::group::OS).arg(smp::command::OS_RESET);
        const QString echo_sent = QStringLiteral("%1/%2").arg(smp::group::OS).arg(smp::command::OS_ECHO);
        QCOMPARE(tracker.commands(), echo ? QStringList({reset, echo_sent}) : QStringList({reset}));
    }

    // The port fails under the rebooting tracker: the bound is waited out and the port reopened.
    void listening_on_a_failing_port_waits_the_bound() {
        FakeTracker tracker;
        WaitReports reports;
        TrackerSession session(reports, TrackerSession::Seams{.make_link = tracker.link_factory()});
        session.open_link(FakeTracker::PORT);
        session.link().request_retry(smp::ResetRequest{});
        // Set after the reset was answered, so that the failure hits the listening and the
        // reopening, not the request.
        tracker.gone = true;
        _clock.clear();
        // Reopening fails too, as the tracker stays gone, and that error reaches the caller. The
        // failing port must not cut the wait short: 20 s is the full bound and 1 s the port
        // settle.
        QVERIFY_THROWS_EXCEPTION(std::exception, session.reconnect().after_reset(session.link(), 20s));
        QCOMPARE(_clock.sleeps(), (QList<double>{20, 1}));
    }

    void console_lines_data() {
        QTest::addColumn<Feeds>("feeds");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("CR, LF and CR LF end lines; empty lines are dropped")
            << Feeds{{"one\r\ntwo\nthree\rfour\r\n\r\n\n", false}} << QStringList{"one", "two", "three", "four"};
        // The CR ends the line, and the LF that opens the next read belongs to it and adds no
        // empty line. "next" has no line end yet, so it is not handed out.
        QTest::newRow("a line across reads, a multi-byte character cut in two")
            << Feeds{{"*** Boo", false},
                     {"ting nRF Connect SDK \xe2\x80", false},
                     {"\x94 ***\r", false},
                     {"\nnext", false}}
            << QStringList{QStringLiteral("*** Booting nRF Connect SDK \u2014 ***")};
        // 1100 characters give 512 + 512 + 76. The last piece is marked too, although a line end
        // closes it, because it lacks its start; the line after it is whole again.
        QTest::newRow("an endless line is cut into pieces")
            << Feeds{{QByteArray(1100, 'x') + "\nnext\n", false}}
            << QStringList{PIECE + QString(512, 'x'), PIECE + QString(512, 'x'), PIECE + QString(76, 'x'), "next"};
        // The dash takes bytes 512 to 514, so a cut at 512 would split it; the first piece ends at
        // 511 instead. The literal is split because "e" would otherwise be read as another digit
        // of the hex escape.
        QTest::newRow("a character the cut runs through goes whole to the next piece")
            << Feeds{{QByteArray(511, 'x') + "\xe2\x80\x94"
                                             "end\n",
                      false}}
            << QStringList{PIECE + QString(511, 'x'), PIECE + QStringLiteral("\u2014end")};
        QTest::newRow("a cut right at the line end")
            << Feeds{{QByteArray(512, 'x') + "\r\nnext\n", false}} << QStringList{PIECE + QString(512, 'x'), "next"};
        // The cut leaves "*** Booting " at the end of the first piece, "MCUboot" in the next.
        QTest::newRow("MCUboot's banner past 500 bytes of line noise")
            << Feeds{{QByteArray(500, '\xff') + "*** Booting MCUboot v2.1.0 ***\r\n", false}}
            << QStringList{PIECE + QString(500, QChar::ReplacementCharacter) + "*** Booting ",
                           PIECE + "MCUboot v2.1.0 ***"};
        QTest::newRow("bytes that are not UTF-8")
            << Feeds{{"\xff\xfe*** Booting\n", false}} << QStringList{QStringLiteral("\ufffd\ufffd*** Booting")};
        // Text fed as before an answer marks the line it completes, the lines within it and the
        // line it leaves open. That is why "*** Booting y" is not whole although its end came
        // later; "*** Booting z" began afterwards and is.
        QTest::newRow("text before an answer, and the line it leaves open")
            << Feeds{{"*** Boo", false}, {"ting x\r\nlog\r\n*** Boo", true}, {"ting y\r\n*** Booting z\n", false}}
            << QStringList{PIECE + "*** Booting x", PIECE + "log", PIECE + "*** Booting y", "*** Booting z"};
        // An empty text before an answer must not mark the open line, or a banner cut across reads
        // would be lost.
        QTest::newRow("no text before an answer changes nothing")
            << Feeds{{"*** Boo", false}, {"", true}, {"ting\n", false}} << QStringList{"*** Booting"};
    }
    void console_lines() {
        QFETCH(Feeds, feeds);
        QFETCH(QStringList, lines);
        ConsoleLines console;
        QStringList got;
        for (const auto& [bytes, before_answer] : feeds) {
            if (before_answer) console.feed_before_answer(bytes);
            else console.feed(bytes);
            while (const std::optional<ConsoleLine> line = console.next())
                got << (line->whole ? QString() : PIECE) + line->text;
        }
        QCOMPARE(got, lines);
    }

    void boot_lines_data() {
        QTest::addColumn<QString>("line");  // a whole line, but for PIECE in front
        QTest::addColumn<QString>("banner");
        QTest::addColumn<int>("kind");
        const int other = int(BootLine::Other), app = int(BootLine::ApplicationBanner),
                  boot = int(BootLine::BootloaderBanner);
        QTest::newRow("Zephyr's banner") << "*** Booting nRF Connect SDK v2.6.1 ***"
                                         << "*** Booting" << app;
        QTest::newRow("older Zephyr") << "*** Booting Zephyr OS build v3.4.99-ncs1 ***"
                                      << "*** Booting" << app;
        QTest::newRow("MCUboot's") << "*** Booting MCUboot v2.0.99-dev ***"
                                   << "*** Booting" << boot;
        QTest::newRow("a log line naming it") << "<inf> main: *** Booting"
                                              << "*** Booting" << other;
        // QStringLiteral keeps the NUL at the front; a plain literal turned into a QString would
        // end there and leave the line empty.
        QTest::newRow("control bytes first") << QStringLiteral("\x00\x7f\t *** Booting x") << "*** Booting" << app;
        QTest::newRow("an empty banner setting matches nothing") << "*** Booting x"
                                                                 << "" << other;
        QTest::newRow("case counts") << "*** booting x"
                                     << "*** Booting" << other;
        QTest::newRow("a piece is never a banner") << PIECE + "*** Booting nRF Connect SDK v2.6.1 ***"
                                                   << "*** Booting" << other;
        QTest::newRow("behind a clear screen") << "\x1b[2J\x1b[H*** Booting nRF Connect SDK v2.6.1 ***"
                                               << "*** Booting" << app;
        QTest::newRow("behind a title (OSC ended by BEL) and colours")
            << "\x1b]0;tracker\x07\x1b[1;32m*** Booting x\x1b[0m"
            << "*** Booting" << app;
        // The OSC string ends at ESC \, then come ESC ( B and ESC c. The literal is split before
        // "c", which would otherwise be read as a digit of the hex escape.
        QTest::newRow("OSC 52 ended by ST, charset and reset sequences") << "\x1b]52;c;Ym9vdA==\x1b\\\x1b(B\x1b"
                                                                            "c*** Booting x"
                                                                         << "*** Booting" << app;
        QTest::newRow("an ESC ends a string and begins its own sequence") << "\x1b]0;title\x1b[2J*** Booting x"
                                                                          << "*** Booting" << app;
        // One character does here what ESC and a second one do elsewhere: U+009B opens a control
        // sequence, U+009D a string, and U+009C ends it.
        QTest::newRow("C1 controls") << QStringLiteral("\u009b2J\u009d0;t\u009c*** Booting x") << "*** Booting" << app;
        QTest::newRow("inside the banner") << "*** \x1b[1mBooting\x1b[0m x"
                                           << "*** Booting" << app;
        QTest::newRow("MCUboot's behind a colour") << "*** Booting \x1b[1mMCUboot v2.1.0\x1b[0m ***"
                                                   << "*** Booting" << boot;
        // Without a terminator the string takes in all that follows, so the banner inside it is
        // not text of the line.
        QTest::newRow("an unended string hides the rest of the line") << "\x1b]0;*** Booting x"
                                                                      << "*** Booting" << other;
    }
    void boot_lines() {
        QFETCH(QString, line);
        QFETCH(QString, banner);
        QFETCH(int, kind);
        // PIECE is this table's notation, not console text, so it is cut off and turned into the
        // `whole` flag.
        const bool whole = !line.startsWith(PIECE);
        const ConsoleLine console_line{.text = whole ? line : line.mid(PIECE.size()), .whole = whole};
        QCOMPARE(int(::classify_boot_line(console_line, banner)), kind);
    }
};

QTEST_GUILESS_MAIN(TestTrackerResetListen)
#include "test_tracker_reset_listen.moc"
