#pragma once
// The one connection to a tracker: SMP requests with retries, a way to change the default
// response timeout, image and file uploads, and shell commands over SMP shell exec or over the
// plain serial shell on the same port.
//
// The request, retry and shell-command rules (and their log lines) live here, once; an
// implementation supplies the transport: SerialDeviceLink for a real port, a fake for tests.
// Every call blocks the calling thread until it is done; the device manager makes them on its
// own thread only. No lock: one request and its response at a time.

#include "device/link/console_lines.h"
#include "smp/commands.h"
#include "support/clock.h"

#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

// Failures raised by the link itself (error responses, a missing serial shell).
class DeviceLinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A call failed and the port itself is gone: the tracker was unplugged (or its port withdrawn).
// No retry can help, so nothing retries it; what() is the transport's own failure.
class PortGone : public DeviceLinkError {
public:
    PortGone(QString port, const std::exception& failure) : DeviceLinkError(failure.what()), _port(std::move(port)) {}
    const QString& port() const { return _port; }

private:
    QString _port;
};

// SMP error codes by which a device says that what was asked for is not there. Such an answer is
// definite: asking again gets the same, so nothing retries it.
namespace smp_rc {
constexpr qint64 NOT_FOUND = 5;      // no such entry (a statistics group it does not have)
constexpr qint64 NOT_SUPPORTED = 8;  // a command or group the firmware does not offer
}  // namespace smp_rc

// Whether `error` is one of `codes`, as SMP v1 `rc` or SMP v2 `err.rc`.
bool error_says(const smp::ErrorInfo& error, std::initializer_list<qint64> codes);

// What a shell command over SMP shell exec came back with.
struct SmpShellAnswer {
    enum class Kind {
        Output,        // the command ran: `output` (empty for a non-zero `ret`)
        NotSupported,  // the firmware has no SMP shell (rc 8): a definite answer
        NoAnswer,      // silence, a damaged or another error answer: worth asking again
    };
    Kind kind = Kind::NoAnswer;
    QString output;
};

class DeviceLink {
public:
    using OffsetCallback = std::function<void(qint64)>;
    // Receives the text a serial shell command has collected so far, each time more arrives.
    using ShellEcho = std::function<void(const QString&)>;

    static constexpr int CLIENT_RETRIES = 10;
    static constexpr std::chrono::seconds DEFAULT_TIMEOUT{2};
    static constexpr std::chrono::seconds ENSURE_REQUEST_TIMEOUT{1};
    static constexpr std::chrono::seconds RETRY_PAUSE{1};

    virtual ~DeviceLink() = default;

    // Opens the connection (and the serial shell on it); a transport failure reaches the caller.
    virtual void connect() = 0;
    // Closes the connection and drops the serial shell.
    virtual void disconnect() = 0;
    // Reopens the connection with a new default response timeout.
    virtual void update_timeout(std::chrono::seconds timeout) = 0;
    virtual std::chrono::seconds timeout() const = 0;
    virtual QString port() const = 0;
    // Whether the port is still there (its device node, or the system's list of ports). Cheap;
    // says nothing about whether the tracker answers.
    virtual bool port_present() const = 0;

    // The next line the device prints, sending nothing: waits for it up to `timeout` on the
    // program's clock (tw::clock()), nothing at the timeout. A line cut off by the timeout is kept
    // for the next call. Text that came in with the last answer comes first; what of it was printed
    // before the answer is never whole. Throws on a port failure or when not connected.
    virtual std::optional<ConsoleLine> read_line(tw::Seconds timeout) = 0;

    // One request, the answer as it came (an error response too); the default timeout when empty.
    virtual smp::RawResponse request_once(const smp::Request& request, std::optional<tw::Seconds> timeout = {}) = 0;
    // The whole image into slot `image`; `on_offset` hears of each acknowledged offset.
    virtual void image_upload(const QByteArray& image, int image_number, const OffsetCallback& on_offset,
                              tw::Seconds first_chunk_timeout) = 0;
    virtual void file_upload(const QByteArray& data, const QString& device_path, tw::Seconds chunk_timeout,
                             const OffsetCallback& on_offset) = 0;

    // One request with a 1-s response timeout; the success response, else throws
    // DeviceLinkError "Received error: {response}" (or the transport's own failure).
    template <class R>
    typename R::Response ensure_request(const R& request) {
        return smp::Response<typename R::Response>(_ensure_request_raw(request.encode())).value();
    }

    // At most `retries` attempts in all (1 or less: one attempt), "Retrying..." and a 1-s pause
    // between them; the failure of the last attempt reaches the caller, PortGone at once.
    template <class R>
    typename R::Response request_retry(const R& request, int retries = 2) {
        return smp::Response<typename R::Response>(_request_retry_raw(request.encode(), retries)).value();
    }

    // A shell command line over SMP shell exec (`smp_transport`) or over the serial shell.
    QString command(const QString& cmd, tw::Seconds timeout = std::chrono::seconds(1), bool smp_transport = false);
    bool command_expect(const QString& cmd, const QString& expected, tw::Seconds timeout = std::chrono::seconds(2),
                        bool smp_transport = false);

    // Reads, and drops, what the device prints until the line has been quiet for `quiet` (nothing
    // printed), at most `bound`; on the program's clock. True when it went quiet.
    bool wait_for_quiet_line(std::chrono::milliseconds quiet, std::chrono::milliseconds bound);

    // Never throws, except PortGone: a failure is logged and is a NoAnswer.
    SmpShellAnswer smp_shell_exec(const QString& cmd, tw::Seconds timeout);
    // Never throw, except PortGone: another failure is logged and gives "".
    QString smp_shell_command(const QString& cmd, tw::Seconds timeout);
    bool smp_shell_command_expect(const QString& cmd, const QString& expected, tw::Seconds timeout);
    // Throw DeviceLinkError "Serial shell is not connected" without a serial shell.
    QString serial_shell_command(const QString& cmd, tw::Seconds timeout);
    bool serial_shell_command_expect(const QString& cmd, const QString& expected, tw::Seconds timeout);

    // Who hears the serial shell's collected text (the program's diagnostic output); may be empty.
    void set_shell_echo(ShellEcho echo) { _shell_echo = std::move(echo); }

protected:
    // The serial shell's transport: false when there is none (not connected).
    virtual bool has_serial_shell() const = 0;
    // Everything received within `timeout`, trimmed; or, with `expected`, whether it arrived.
    virtual QString serial_shell_response(const QString& cmd, tw::Seconds timeout) = 0;
    virtual bool serial_shell_expect(const QString& cmd, const QString& expected, tw::Seconds timeout) = 0;

    const ShellEcho& shell_echo() const { return _shell_echo; }

private:
    smp::RawResponse _ensure_request_raw(const smp::Request& request);
    smp::RawResponse _request_retry_raw(const smp::Request& request, int retries);

    ShellEcho _shell_echo;
};
