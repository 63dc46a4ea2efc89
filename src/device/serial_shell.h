#pragma once
// One text command line to the tracker's shell over the serial port the SMP client holds open,
// and the text that comes back. Borrows the port: never opens, configures or closes it.
// Never overlaps an SMP request: it throws away whatever input is waiting before it writes.

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>

class QSerialPort;

class SerialShellError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SerialShell {
public:
    // Hears the whole text collected so far each time more arrives (a diagnostic the
    // application may print); the library itself writes nothing to standard output.
    using Echo = std::function<void(const QString&)>;

    explicit SerialShell(QSerialPort* ser);
    void set_echo(Echo echo) { _echo = std::move(echo); }

    // Everything received within `timeout` seconds, trimmed at both ends (echo, output, prompt).
    // Always takes the whole timeout. Throws SerialShellError without a port.
    QString command_and_response(const QString& cmd, double timeout = 2.0);
    // True as soon as `expected` (not empty) has arrived; false at the timeout.
    bool command_and_expect(const QString& cmd, const QString& expected, double timeout = 2.0);

    // UTF-8 decoding that drops the bytes that do not decode.
    static QString decode_utf8_dropping_invalid(const QByteArray& bytes);

private:
    // Runs the collect loop; true when `expect` arrived (then `collected` holds the text so far).
    bool _send_and_collect(const QString& cmd, double timeout, const std::optional<QString>& expect,
                           QString& collected);

    QSerialPort* ser;
    Echo _echo;
};
