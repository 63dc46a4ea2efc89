#pragma once
// One text command line to the tracker's shell over the serial port the SMP client holds open,
// and the text that comes back. Borrows the port: never opens, configures or closes it.
// Never overlaps an SMP request: it throws away whatever input is waiting before it writes.
// The answer is UTF-8, a character cut between two reads kept whole; bytes that do not decode
// are dropped.

#include "support/clock.h"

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

    // Sends an empty line and takes what the device answers after the echo as its prompt (waits
    // at most `timeout` or 1 s, whichever is less). Without a prompt, commands end as before.
    // The first command learns it if this was not called. Throws SerialShellError without a port.
    std::optional<QString> learn_prompt(tw::Seconds timeout = std::chrono::seconds(1));
    const std::optional<QString>& prompt() const { return _prompt; }

    // Everything received within `timeout`, trimmed at both ends (echo, output, prompt).
    // With a learnt prompt it ends when the prompt follows the output; otherwise it takes the
    // whole timeout. Throws SerialShellError without a port.
    QString command_and_response(const QString& cmd, tw::Seconds timeout = std::chrono::seconds(2));
    // True as soon as `expected` (not empty) has arrived; false at the timeout, or once the
    // learnt prompt follows the output without it.
    bool command_and_expect(const QString& cmd, const QString& expected, tw::Seconds timeout = std::chrono::seconds(2));

private:
    // Runs the collect loop; true when `expect` arrived (then `collected` holds the text so far).
    bool _send_and_collect(const QString& cmd, tw::Seconds timeout, const std::optional<QString>& expect,
                           QString& collected);

    QSerialPort* _ser;
    Echo _echo;
    std::optional<QString> _prompt;
    bool _prompt_asked = false;
};
