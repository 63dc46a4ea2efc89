// SerialShell over the SMP client's open port, against a fake shell on a pseudo-terminal.

#include "device/link/serial_shell.h"
#include "smp/client.h"
#include "support/pty_pair.h"
#include "support/utf8_stream.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QtTest>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// A line-based fake shell: echoes each command line and answers with `answers[line]`.
class FakeShell {
public:
    // The callback answers whole lines only. Input may come cut anywhere, so what follows the last
    // line feed stays in `_pending`: "mod" gets no answer, and "em version\n" after it gets the
    // one for "modem version".
    explicit FakeShell(QMap<QByteArray, QByteArray> answers) : _answers(std::move(answers)) {
        _responder = std::make_unique<PtyResponder>(_pty, [this](const QByteArray& in) {
            // Held for the whole callback, so that received() can't read `_received` while it is
            // being appended to.
            std::lock_guard lock(_mutex);
            _received += in;
            _pending += in;
            QByteArray out;
            for (qsizetype nl; (nl = _pending.indexOf('\n')) >= 0;) {
                const QByteArray line = _pending.left(nl);
                _pending.remove(0, nl + 1);
                // A line without an entry still gets its echo and the prompt. An empty line thus
                // yields "\r\nuart:~$ ", which is what SerialShell learns the prompt from.
                out += line + "\r\n" + _answers.value(line) + "uart:~$ ";
            }
            return out;
        });
    }
    // Stopped before the members go, as the callback uses the mutex and both buffers.
    ~FakeShell() { _responder->stop(); }

    PtyPair& pty() { return _pty; }
    QByteArray received() {
        std::lock_guard lock(_mutex);
        return _received;
    }

private:
    PtyPair _pty;
    QMap<QByteArray, QByteArray> _answers;
    std::mutex _mutex;
    QByteArray _received;
    QByteArray _pending;
    // Declared last, so it is built after the state its callback uses and destroyed before it.
    std::unique_ptr<PtyResponder> _responder;
};

}  // namespace

class TestSerialShell : public QObject {
    Q_OBJECT

private slots:
    void response_is_echo_output_and_prompt_trimmed() {
        FakeShell shell({{"network version", "ni 2024.05.1 sha 3f2a\r\n"}});
        smp::SmpClient client(shell.pty().slave_path());
        client.connect();
        SerialShell serial(client.serial_port());
        const QString text = serial.command_and_response(QStringLiteral("network version"), 500ms);
        QCOMPARE(text, QStringLiteral("network version\r\nni 2024.05.1 sha 3f2a\r\nuart:~$"));
        // Part 0 is the echoed command, so the version is at index 1, where callers look for it.
        QCOMPARE(text.split(QStringLiteral("\r\n")).value(1), QStringLiteral("ni 2024.05.1 sha 3f2a"));
        // The prompt learnt from an empty line first; one line feed, no carriage return, UTF-8.
        QCOMPARE(serial.prompt(), std::optional<QString>(QStringLiteral("uart:~$ ")));
        QCOMPARE(shell.received(), QByteArray("\nnetwork version\n"));
        // The prompt is known by now: the bytes received grow by this command alone, with no
        // second empty line before it. The ü goes out as the two bytes c3 bc.
        serial.command_and_response(QStringLiteral("cfg city Zürich"), 200ms);
        QCOMPARE(shell.received(), QByteArray("\nnetwork version\ncfg city Z\xc3\xbcrich\n"));
    }

    // With the prompt learnt a command ends when the prompt follows its output, not at the
    // timeout; a device without a prompt leaves the whole timeout to each command.
    void command_ends_at_the_prompt() {
        // The answer lacks "Programmed", so the second command below can end early only by seeing
        // the prompt.
        FakeShell shell({{"modem version", "nrf9151_1.0.1\r\n"}});
        smp::SmpClient client(shell.pty().slave_path());
        client.connect();
        SerialShell serial(client.serial_port());
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(serial.command_and_response(QStringLiteral("modem version"), 5s),
                 QStringLiteral("modem version\r\nnrf9151_1.0.1\r\nuart:~$"));
        QVERIFY(!serial.command_and_expect(QStringLiteral("modem version"), QStringLiteral("Programmed"), 5s));
        // Two commands of 5 s each would take about 10 s if they ran to their timeouts; the 4 s
        // limit rules out even one of them doing so.
        QVERIFY2(timer.elapsed() < 4000, "the commands waited for their timeouts");

        // A pty without a responder: nothing comes back for the empty line, so learn_prompt gives
        // no value instead of an empty prompt.
        PtyPair silent;
        smp::SmpClient quiet(silent.slave_path());
        quiet.connect();
        SerialShell no_prompt(quiet.serial_port());
        QCOMPARE(no_prompt.learn_prompt(200ms), std::nullopt);
    }

    void expect_ends_on_the_read_that_completes_it() {
        // More output follows the expected text, so a match has to be found inside the answer, not
        // at its end.
        FakeShell shell({{"network info /ext/ni.bin", "Programmed successfully\r\nrebooting soon\r\n"}});
        smp::SmpClient client(shell.pty().slave_path());
        client.connect();
        SerialShell serial(client.serial_port());
        // A false result would only come at the timeout: true proves it ended on arrival.
        QVERIFY(serial.command_and_expect(QStringLiteral("network info /ext/ni.bin"),
                                          QStringLiteral("Programmed successfully"), 30s));
        // The answer and the prompt do arrive here, but without the text, so the result is false.
        QVERIFY(
            !serial.command_and_expect(QStringLiteral("network info /ext/ni.bin"), QStringLiteral("Failed"), 300ms));
        // An empty expected text never matches.
        QVERIFY(!serial.command_and_expect(QStringLiteral("network info /ext/ni.bin"), QString(), 300ms));
    }

    void bytes_waiting_before_the_command_are_discarded() {
        FakeShell shell({{"modem version", "nrf9151_1.0.1\r\n"}});
        smp::SmpClient client(shell.pty().slave_path());
        client.connect();
        // Old input of two kinds: a log line, and a line that begins with the two start bytes of
        // an SMP frame.
        QVERIFY(shell.pty().write_master("STALE old log line\r\n\x06\x09QUJD\n"));
        // Waiting moves bytes from the pty into QSerialPort's own buffer. The write after it may
        // still lie in the pty, so the discard has to cover both places.
        QVERIFY(client.serial_port()->waitForReadyRead(10000));  // some of it is in the port's buffer too
        QVERIFY(shell.pty().write_master("STALE more\r\n"));
        SerialShell serial(client.serial_port());
        const QString text = serial.command_and_response(QStringLiteral("modem version"), 500ms);
        QVERIFY2(!text.contains(QStringLiteral("STALE")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("nrf9151_1.0.1")));
    }

    void silence_is_no_failure() {
        PtyPair pty;  // nobody answers
        smp::SmpClient client(pty.slave_path());
        client.connect();
        SerialShell serial(client.serial_port());
        // No answer gives an empty text and no exception; the exception is kept for a port that
        // can't be used.
        QCOMPARE(serial.command_and_response(QStringLiteral("modem version"), 200ms), QString());
        QVERIFY(!serial.command_and_expect(QStringLiteral("modem version"), QStringLiteral("nrf"), 200ms));
    }

    void without_an_open_port_the_call_fails() {
        // Two ways of having no port, a null pointer and a QSerialPort that was not opened; both
        // must throw SerialShellError, from either call.
        SerialShell none(nullptr);
        QVERIFY_THROWS_EXCEPTION(SerialShellError, none.command_and_response(QStringLiteral("x"), 100ms));
        QSerialPort closed;
        SerialShell shut(&closed);
        QVERIFY_THROWS_EXCEPTION(SerialShellError,
                                 shut.command_and_expect(QStringLiteral("x"), QStringLiteral("y"), 100ms));
    }

    // Bytes that do not decode are dropped from the answer; the rest reads as sent.
    void undecodable_bytes_are_dropped() {
        // The literal is split because a hex escape takes all the hex digits after it: "\xff9" and
        // "\xb0C" would each be one escape. The last two bytes, e2 82, begin a three-byte
        // character that the line end cuts short.
        FakeShell shell({{"modem version",
                          "nrf\xff"
                          "9151_1.0.1 25\xc2\xb0"
                          "C\xe2\x82\r\n"}});
        smp::SmpClient client(shell.pty().slave_path());
        client.connect();
        SerialShell serial(client.serial_port());
        QCOMPARE(serial.command_and_response(QStringLiteral("modem version"), 5s),
                 QStringLiteral("modem version\r\nnrf9151_1.0.1 25°C\r\nuart:~$"));
    }

    // The pieces decode as their bytes would at once, wherever the reads cut them.
    void utf8_stream_decodes_pieces_as_the_whole_data() {
        QTest::addColumn<QByteArrayList>("pieces");
        QTest::addColumn<QString>("text");
        // The degree sign is c2 b0. The first read ends after c2, which must be held back until b0
        // comes.
        QTest::newRow("a character cut in two") << QByteArrayList{"25\xc2",
                                                                  "\xb0"
                                                                  "C"}
                                                << QStringLiteral("25°C");
        QTest::newRow("a four-byte character over three reads")
            << QByteArrayList{"\xf0\x9f", "\x98", "\x80!"} << QStringLiteral("😀!");
        // Qt 6.4's stateful decoder loses the line end here.
        QTest::newRow("an unfinished sequence, then a line end")
            << QByteArrayList{"\xc2", "\nA"} << QStringLiteral("\ufffd\nA");
        // The held bytes e2 82 turn out invalid once c2 arrives. They give one replacement
        // character for each byte, and c2 must still start the next character.
        QTest::newRow("an unfinished sequence, then a lead byte")
            << QByteArrayList{"\xe2\x82", "\xc2\xb0"} << QStringLiteral("\ufffd\ufffd°");
        // Three bytes of a four-byte character stay pending after the feed; finish() has to give
        // them out as three replacement characters.
        QTest::newRow("never finished") << QByteArrayList{"x\xf0\x9f\x98"} << QStringLiteral("x\ufffd\ufffd\ufffd");
        // The expected text comes from QString::fromUtf8 over the joined bytes, so this row asks
        // for agreement with Qt and not for a spelled-out result.
        QTest::newRow("stray, overlong and surrogate bytes") << QByteArrayList{"a\xff", "\x80", "\xc0\xaf\xed\xa0\x80"}
                                                             << QString::fromUtf8("a\xff\x80\xc0\xaf\xed\xa0\x80");
    }
    void utf8_stream_decodes_pieces_as_the_whole() {
        QFETCH(QByteArrayList, pieces);
        QFETCH(QString, text);
        tw::Utf8Stream utf8;
        QString got;
        for (const QByteArray& piece : pieces) got += utf8.feed(piece);
        // finish() must come after the last piece: without it an unfinished sequence would be
        // missing from the text.
        got += utf8.finish();
        QCOMPARE(got, text);
        // Checks the table as well: the expected text must also be what Qt makes of the undivided
        // bytes.
        QCOMPARE(got, QString::fromUtf8(pieces.join()));
        QCOMPARE(utf8.pending_bytes(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSerialShell)
#include "test_serial_shell.moc"
