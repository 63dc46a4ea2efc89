#pragma once
// The one connection to a tracker: an SMP client on one serial port, requests with retries,
// a way to change the client's default response timeout, and shell commands over SMP shell
// exec or over the plain serial shell on the same port.
//
// Every call blocks the calling thread until it is done; the device manager makes them on its
// own thread only. No lock: one request and its response at a time.

#include "device/port_latency.h"
#include "device/serial_shell.h"
#include "smp/client.h"
#include "support/logging.h"

#include <QString>
#include <memory>
#include <stdexcept>

constexpr qint32 ORVNITH_DEFAULT_BAUD = 921600;

// Failures raised by the helper itself (error responses, a missing serial shell).
class OrvinthUpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class OrvinthUpdateHelper {
public:
    static constexpr int CLIENT_RETRIES = 10;
    static constexpr int DEFAULT_TIMEOUT_S = 2;
    static constexpr double ENSURE_REQUEST_TIMEOUT_S = 1.0;
    static constexpr double RETRY_PAUSE_S = 1.0;

    explicit OrvinthUpdateHelper(QString port, qint32 baudrate = ORVNITH_DEFAULT_BAUD);
    ~OrvinthUpdateHelper();
    OrvinthUpdateHelper(const OrvinthUpdateHelper&) = delete;
    OrvinthUpdateHelper& operator=(const OrvinthUpdateHelper&) = delete;

    // Opens the port with the shortest latency timer and creates the serial shell on it. A client
    // failure reaches the caller.
    void connect();
    // Closes the port and drops the serial shell.
    void disconnect();

    // One request with a 1-s response timeout; the success response, else throws
    // OrvinthUpdateError "Received error: {response}" (or the client's own failure).
    template <class R>
    typename R::Response _ensure_request(const R& request) {
        const smp::RawResponse raw = _ensure_request_raw(request.encode());
        return smp::Response<typename R::Response>(raw).value();
    }

    // At most `retries` attempts in all (1 or less: one attempt), "Retrying..." and a 1-s pause
    // between them; the failure of the last attempt reaches the caller.
    template <class R>
    typename R::Response _request_retry(const R& request, int retries = 2) {
        const smp::RawResponse raw = _request_retry_raw(request.encode(), retries);
        return smp::Response<typename R::Response>(raw).value();
    }

    // Replaces the client by one with the new default timeout, on the same port, and reconnects.
    void update_timeout(int timeout_s);

    // A shell command line over SMP shell exec (`smp_transport`) or over the serial shell.
    QString command(const QString& cmd, double timeout = 1.0, bool smp_transport = false);
    bool command_expect(const QString& cmd, const QString& expected, double timeout = 2.0, bool smp_transport = false);

    // Never throws: a failure is logged and gives "".
    QString _smp_shell_command(const QString& cmd, double timeout);
    bool _smp_shell_command_expect(const QString& cmd, const QString& expected, double timeout);
    // Throw OrvinthUpdateError "Serial shell is not connected" without a serial shell.
    QString _serial_shell_command(const QString& cmd, double timeout);
    bool _serial_shell_command_expect(const QString& cmd, const QString& expected, double timeout);

    smp::SmpClient& client() { return *_client; }
    SerialShell* serial_shell() const { return _serial_shell.get(); }
    const QString& port() const { return _port; }
    qint32 baudrate() const { return _baudrate; }
    int timeout() const { return _timeout; }

private:
    smp::RawResponse _ensure_request_raw(const smp::Request& request);
    smp::RawResponse _request_retry_raw(const smp::Request& request, int retries);

    QString _port;
    qint32 _baudrate;
    int _retries = CLIENT_RETRIES;
    int _timeout = DEFAULT_TIMEOUT_S;
    std::unique_ptr<smp::SmpClient> _client;
    std::unique_ptr<SerialShell> _serial_shell;
    std::unique_ptr<LowLatencyPort> _low_latency;  // last: gone before the client closes the port
};
