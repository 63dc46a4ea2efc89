#include "device/link/serial_shell.h"

#include "support/clock.h"
#include "support/logging.h"

#include <QDeadlineTimer>
#include <QSerialPort>
#include <algorithm>
#include <cmath>

namespace {

const tw::Logger& log() {
    static const tw::Logger logger(QStringLiteral("SerialShell"));
    return logger;
}

// How long one read waits for a first byte: short, so that the deadline is kept.
constexpr int READ_WAIT_MS = 10;
constexpr double POLL_PAUSE_S = 0.010;

// Length of the valid UTF-8 sequence starting at `at`, 0 when the byte there starts none, or
// -1 when the bytes up to the end are a valid start of a sequence that goes on past them.
int utf8_sequence_length(const QByteArray& b, qsizetype at) {
    const quint8 lead = quint8(b[at]);
    int len = 0;
    quint8 lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf) len = 2;
    else if (lead >= 0xe0 && lead <= 0xef) {
        len = 3;
        if (lead == 0xe0) lo = 0xa0;       // no overlong forms
        else if (lead == 0xed) hi = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        len = 4;
        if (lead == 0xf0) lo = 0x90;
        else if (lead == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (int i = 1; i < len; ++i) {
        if (at + i >= b.size()) return -1;
        const quint8 c = quint8(b[at + i]);
        const quint8 min = i == 1 ? lo : 0x80;
        const quint8 max = i == 1 ? hi : 0xbf;
        if (c < min || c > max) return 0;
    }
    return len;
}

// The valid UTF-8 of `bytes`; the bytes that do not decode are dropped. With `carry`, a
// sequence cut off at the end is kept there for the next call instead.
QString decode_dropping_invalid(const QByteArray& bytes, QByteArray* carry) {
    QByteArray valid;
    valid.reserve(bytes.size());
    for (qsizetype at = 0; at < bytes.size();) {
        const int len = utf8_sequence_length(bytes, at);
        if (len < 0 && carry) {
            *carry = bytes.mid(at);
            return QString::fromUtf8(valid);
        }
        if (len <= 0) {
            ++at;  // drop the byte that does not decode
            continue;
        }
        valid.append(bytes.constData() + at, len);
        at += len;
    }
    if (carry) carry->clear();
    return QString::fromUtf8(valid);
}

// How long the prompt may take to come after an empty line, and the quiet that ends it.
constexpr double PROMPT_WAIT_S = 1.0;
constexpr double PROMPT_QUIET_S = 0.05;

}  // namespace

SerialShell::SerialShell(QSerialPort* ser) : ser(ser) {}

QString SerialShell::decode_utf8_dropping_invalid(const QByteArray& bytes) {
    return decode_dropping_invalid(bytes, nullptr);
}

QString Utf8Reader::feed(const QByteArray& bytes) { return decode_dropping_invalid(_carry + bytes, &_carry); }

QString SerialShell::command_and_response(const QString& cmd, double timeout) {
    QString collected;
    _send_and_collect(cmd, timeout, std::nullopt, collected);
    return collected.trimmed();
}

bool SerialShell::command_and_expect(const QString& cmd, const QString& expected, double timeout) {
    QString collected;
    return _send_and_collect(cmd, timeout, expected, collected);
}

bool SerialShell::_send_and_collect(const QString& cmd, double timeout, const std::optional<QString>& expect,
                                    QString& collected) {
    if (!ser || !ser->isOpen()) throw SerialShellError("Serial shell has no open serial port");
    tw::Clock& clock = tw::clock();
    const double deadline = clock.monotonic() + timeout;
    collected.clear();
    if (!_prompt_asked) {  // once per connection, on its first plain shell command
        _prompt_asked = true;
        learn_prompt(std::max(0.0, deadline - clock.monotonic()));
    }

    // Whatever waits now (SMP traffic, old console output) is not the answer to this command.
    ser->readAll();
    ser->clear(QSerialPort::Input);

    log().debug(QStringLiteral("Sending command %1").arg(tw::logging::repr(cmd)));
    const QByteArray line = cmd.toUtf8() + '\n';
    if (ser->write(line) != line.size())
        throw SerialShellError(QStringLiteral("Serial shell write failed: %1").arg(ser->errorString()).toStdString());
    // Writing is real I/O: bounded in real time, whatever clock the fixed waits run on.
    const QDeadlineTimer write_deadline(qint64(std::max(0.0, timeout) * 1000) + READ_WAIT_MS);
    while (ser->bytesToWrite() > 0 && !write_deadline.hasExpired()) {
        if (!ser->waitForBytesWritten(READ_WAIT_MS) && ser->error() != QSerialPort::NoError &&
            ser->error() != QSerialPort::TimeoutError)
            throw SerialShellError(
                QStringLiteral("Serial shell write failed: %1").arg(ser->errorString()).toStdString());
    }

    Utf8Reader reader;
    while (clock.monotonic() < deadline) {
        if (ser->bytesAvailable() == 0) ser->waitForReadyRead(READ_WAIT_MS);
        const QByteArray bytes = ser->readAll();
        if (!bytes.isEmpty()) {
            collected += reader.feed(bytes);
            if (_echo) _echo(collected);
            if (expect && !expect->isEmpty() && collected.contains(*expect)) return true;
            // The prompt after the output: the command is done.
            if (_prompt && collected.endsWith(*_prompt) && collected.size() > _prompt->size()) return false;
        }
        clock.sleep(POLL_PAUSE_S);
    }
    return false;
}

std::optional<QString> SerialShell::learn_prompt(double timeout) {
    if (!ser || !ser->isOpen()) throw SerialShellError("Serial shell has no open serial port");
    _prompt_asked = true;
    _prompt.reset();
    ser->readAll();
    ser->clear(QSerialPort::Input);
    if (ser->write("\n", 1) != 1) return std::nullopt;
    ser->waitForBytesWritten(READ_WAIT_MS);
    tw::Clock& clock = tw::clock();
    const double deadline = clock.monotonic() + std::min(timeout, PROMPT_WAIT_S);
    Utf8Reader reader;
    QString text;
    double quiet_since = 0;
    while (clock.monotonic() < deadline) {
        if (ser->bytesAvailable() == 0) ser->waitForReadyRead(READ_WAIT_MS);
        const QByteArray bytes = ser->readAll();
        if (!bytes.isEmpty()) {
            text += reader.feed(bytes);
            quiet_since = clock.monotonic();
        } else if (!text.isEmpty() && clock.monotonic() - quiet_since >= PROMPT_QUIET_S) {
            break;
        }
        clock.sleep(POLL_PAUSE_S);
    }
    // The echo of the empty line ends in a line break; what follows it is the prompt.
    const qsizetype last_break = std::max(text.lastIndexOf(QLatin1Char('\n')), text.lastIndexOf(QLatin1Char('\r')));
    const QString prompt = text.mid(last_break + 1);
    if (prompt.trimmed().isEmpty()) {
        log().debug(QStringLiteral("No prompt came after an empty line: commands take their whole timeout"));
        return std::nullopt;
    }
    log().debug(QStringLiteral("Learnt the prompt %1").arg(tw::logging::repr(prompt)));
    _prompt = prompt;
    return _prompt;
}
