#include "device/link/serial_shell.h"

#include "device/link/serial_polling.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/utf8_stream.h"

#include <QDeadlineTimer>
#include <QSerialPort>
#include <algorithm>

namespace {

const tw::Logger& log() {
    static const tw::Logger logger(QStringLiteral("SerialShell"));
    return logger;
}

// The text of the bytes that decode: what does not decode is dropped.
QString decoded_part(tw::Utf8Stream& utf8, const QByteArray& bytes) {
    return utf8.feed(bytes).remove(QChar::ReplacementCharacter);
}

// How long the prompt may take to come after an empty line, and the quiet that ends it.
constexpr std::chrono::seconds PROMPT_WAIT{1};
constexpr std::chrono::milliseconds PROMPT_QUIET{50};

}  // namespace

SerialShell::SerialShell(QSerialPort* ser) : _ser(ser) {}

QString SerialShell::command_and_response(const QString& cmd, tw::Seconds timeout) {
    QString collected;
    _send_and_collect(cmd, timeout, std::nullopt, collected);
    return collected.trimmed();
}

bool SerialShell::command_and_expect(const QString& cmd, const QString& expected, tw::Seconds timeout) {
    QString collected;
    return _send_and_collect(cmd, timeout, expected, collected);
}

bool SerialShell::_send_and_collect(const QString& cmd, tw::Seconds timeout, const std::optional<QString>& expect,
                                    QString& collected) {
    if (!_ser || !_ser->isOpen()) throw SerialShellError("Serial shell has no open serial port");
    tw::Clock& clock = tw::clock();
    const tw::Seconds deadline = clock.now() + timeout;
    collected.clear();
    if (!_prompt_asked) {  // once per connection, on its first plain shell command
        _prompt_asked = true;
        learn_prompt(std::max(tw::Seconds::zero(), deadline - clock.now()));
    }

    // Whatever waits now (SMP traffic, old console output) is not the answer to this command.
    _ser->readAll();
    _ser->clear(QSerialPort::Input);

    log().debug(QStringLiteral("Sending command %1").arg(tw::logging::repr(cmd)));
    const QByteArray line = cmd.toUtf8() + '\n';
    if (_ser->write(line) != line.size())
        throw SerialShellError(QStringLiteral("Serial shell write failed: %1").arg(_ser->errorString()).toStdString());
    // Writing is real I/O: bounded in real time, whatever clock the fixed waits run on.
    const QDeadlineTimer write_deadline(qint64(std::max(0.0, timeout.count()) * 1000) + serial_polling::READ_WAIT_MS);
    while (_ser->bytesToWrite() > 0 && !write_deadline.hasExpired()) {
        if (!_ser->waitForBytesWritten(serial_polling::READ_WAIT_MS) && _ser->error() != QSerialPort::NoError &&
            _ser->error() != QSerialPort::TimeoutError)
            throw SerialShellError(
                QStringLiteral("Serial shell write failed: %1").arg(_ser->errorString()).toStdString());
    }

    tw::Utf8Stream utf8;
    while (clock.now() < deadline) {
        if (_ser->bytesAvailable() == 0) _ser->waitForReadyRead(serial_polling::READ_WAIT_MS);
        const QByteArray bytes = _ser->readAll();
        if (!bytes.isEmpty()) {
            collected += decoded_part(utf8, bytes);
            if (_echo) _echo(collected);
            if (expect && !expect->isEmpty() && collected.contains(*expect)) return true;
            // The prompt after the output: the command is done.
            if (_prompt && collected.endsWith(*_prompt) && collected.size() > _prompt->size()) return false;
        }
        clock.sleep(serial_polling::POLL_PAUSE);
    }
    return false;
}

std::optional<QString> SerialShell::learn_prompt(tw::Seconds timeout) {
    if (!_ser || !_ser->isOpen()) throw SerialShellError("Serial shell has no open serial port");
    _prompt_asked = true;
    _prompt.reset();
    _ser->readAll();
    _ser->clear(QSerialPort::Input);
    if (_ser->write("\n", 1) != 1) return std::nullopt;
    _ser->waitForBytesWritten(serial_polling::READ_WAIT_MS);
    tw::Clock& clock = tw::clock();
    const tw::Seconds deadline = clock.now() + std::min<tw::Seconds>(timeout, PROMPT_WAIT);
    tw::Utf8Stream utf8;
    QString text;
    tw::Seconds quiet_since = tw::Seconds::zero();
    while (clock.now() < deadline) {
        if (_ser->bytesAvailable() == 0) _ser->waitForReadyRead(serial_polling::READ_WAIT_MS);
        const QByteArray bytes = _ser->readAll();
        if (!bytes.isEmpty()) {
            text += decoded_part(utf8, bytes);
            quiet_since = clock.now();
        } else if (!text.isEmpty() && clock.now() - quiet_since >= PROMPT_QUIET) {
            break;
        }
        clock.sleep(serial_polling::POLL_PAUSE);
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
