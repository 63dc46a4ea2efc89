#include "device/serial_shell.h"

#include "support/clock.h"
#include "support/logging.h"

#include <QDeadlineTimer>
#include <QSerialPort>
#include <algorithm>

namespace {

const tw::Logger& log() {
    static const tw::Logger logger(QStringLiteral("SerialShell"));
    return logger;
}

// How long one read waits for a first byte: short, so that the deadline is kept.
constexpr int READ_WAIT_MS = 10;
constexpr double POLL_PAUSE_S = 0.010;

// Length of the valid UTF-8 sequence starting at `at`, or 0 when the byte there starts none.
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
    if (at + len > b.size()) return 0;
    for (int i = 1; i < len; ++i) {
        const quint8 c = quint8(b[at + i]);
        const quint8 min = i == 1 ? lo : 0x80;
        const quint8 max = i == 1 ? hi : 0xbf;
        if (c < min || c > max) return 0;
    }
    return len;
}

}  // namespace

SerialShell::SerialShell(QSerialPort* ser) : ser(ser) {}

QString SerialShell::decode_utf8_dropping_invalid(const QByteArray& bytes) {
    QByteArray valid;
    valid.reserve(bytes.size());
    for (qsizetype at = 0; at < bytes.size();) {
        const int len = utf8_sequence_length(bytes, at);
        if (len == 0) {
            ++at;  // drop the byte that does not decode
            continue;
        }
        valid.append(bytes.constData() + at, len);
        at += len;
    }
    return QString::fromUtf8(valid);
}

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

    while (clock.monotonic() < deadline) {
        if (ser->bytesAvailable() == 0) ser->waitForReadyRead(READ_WAIT_MS);
        const QByteArray bytes = ser->readAll();
        if (!bytes.isEmpty()) {
            collected += decode_utf8_dropping_invalid(bytes);
            if (_echo) _echo(collected);
            if (expect && !expect->isEmpty() && collected.contains(*expect)) return true;
        }
        clock.sleep(POLL_PAUSE_S);
    }
    return false;
}
