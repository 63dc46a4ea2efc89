/*
 * Owns the serial connection to a tracker and offers requests and shell commands on it. The SMP
 * client holds the port; the serial shell and the latency setting live on top of it, are created
 * after it opens and must go before it closes. Requests pass through one function that turns error
 * responses into exceptions, and the retry loop builds on that. Shell commands take one of two
 * routes, chosen by the caller for each call, and the routes differ in how they fail.
 */
#include "device/orvinthmgr.h"

#include "support/clock.h"

namespace {
const tw::Logger logger("OrvinthUpdateHelper");
}

// The client is built from the members, not from the parameter, which has been moved from. This
// works because _port, _baudrate, _retries and _timeout are declared before _client and so are
// initialised first.
OrvinthUpdateHelper::OrvinthUpdateHelper(QString port, qint32 baudrate)
    : _port(std::move(port)),
      _baudrate(baudrate),
      _client(std::make_unique<smp::SmpClient>(_port, _baudrate, _retries, _timeout)) {}

OrvinthUpdateHelper::~OrvinthUpdateHelper() {
    // The shell borrows the client's port, the latency request needs it open: both go first.
    _serial_shell.reset();
    _low_latency.reset();
}

void OrvinthUpdateHelper::connect() {
    _client->connect();
    // An existing object must not be replaced on a repeated connect(). The new one would find the
    // flag already set and remember nothing, and the old one's destructor would then clear it,
    // leaving the port without low latency.
    if (!_low_latency) _low_latency = std::make_unique<LowLatencyPort>(*_client);
    // Built anew each time, and only after the client has connected, since the shell works on the
    // client's port.
    _serial_shell = std::make_unique<SerialShell>(_client->serial_port());
}

// The client object survives this, so connect() can open the same port again later.
void OrvinthUpdateHelper::disconnect() {
    _serial_shell.reset();
    _low_latency.reset();
    _client->disconnect();
}

smp::RawResponse OrvinthUpdateHelper::_ensure_request_raw(const smp::Request& request) {
    // Raising error responses as exceptions lets the retry loop treat a refusal by the device and
    // a failure of the client alike.
    smp::RawResponse response = _client->request_raw(request, ENSURE_REQUEST_TIMEOUT_S);
    if (response.is_error())
        throw OrvinthUpdateError(QStringLiteral("Received error: %1").arg(response.to_string()).toStdString());
    logger.debug(QStringLiteral("Received response: %1").arg(response.to_string()));
    return response;
}

smp::RawResponse OrvinthUpdateHelper::_request_retry_raw(const smp::Request& request, int retries) {
    const int attempts = qMax(1, retries);
    // The loop ends only by the return or the rethrow. With 2 attempts, the first failure leads to
    // a 1 s pause, and the second goes to the caller.
    for (int attempt = 1;; ++attempt) {
        try {
            return _ensure_request_raw(request);
        } catch (const std::exception&) {
            if (attempt >= attempts) throw;
        }
        logger.debug(QStringLiteral("Retrying..."));
        tw::clock().sleep(RETRY_PAUSE_S);
    }
}

void OrvinthUpdateHelper::update_timeout(int timeout_s) {
    _timeout = timeout_s;
    // Has to precede the replacement, because the shell and the latency object both refer to the
    // old client. If the connect() below throws, the helper keeps the new client but has no serial
    // shell.
    disconnect();
    _client = std::make_unique<smp::SmpClient>(_port, _baudrate, _retries, _timeout);
    connect();
}

QString OrvinthUpdateHelper::command(const QString& cmd, double timeout, bool smp_transport) {
    return smp_transport ? _smp_shell_command(cmd, timeout) : _serial_shell_command(cmd, timeout);
}

bool OrvinthUpdateHelper::command_expect(const QString& cmd, const QString& expected, double timeout,
                                         bool smp_transport) {
    return smp_transport ? _smp_shell_command_expect(cmd, expected, timeout)
                         : _serial_shell_command_expect(cmd, expected, timeout);
}

QString OrvinthUpdateHelper::_smp_shell_command(const QString& cmd, double timeout) {
    logger.debug(QStringLiteral("shell command over SMP: %1").arg(tw::logging::repr(cmd)));
    try {
        // The whole line as one argument: the device's shell splits it itself.
        smp::ShellExecRequest request;
        request.argv = QStringList{cmd};
        const auto response = _client->request(request, timeout);
        logger.debug(QStringLiteral("response: %1").arg(response.to_string()));
        const smp::ShellExecResponse& result = response.value();
        // Servers that answer `rc` instead of `ret` reached here with rc 0.
        return result.ret.value_or(0) == 0 ? result.o : QString();
    } catch (const std::exception& e) {
        // Swallowing the failure makes it look like a command that returned a non-zero code or
        // printed nothing: all three give an empty string.
        logger.exception(QStringLiteral("smp shell command failed"), e);
        return QString();
    }
}

bool OrvinthUpdateHelper::_smp_shell_command_expect(const QString& cmd, const QString& expected, double timeout) {
    const QString output = _smp_shell_command(cmd, timeout);
    logger.debug(QStringLiteral("output: %1").arg(output));
    // The check for emptiness keeps a failed command from matching an empty `expected`, which any
    // text contains.
    return !output.isEmpty() && output.contains(expected);
}

QString OrvinthUpdateHelper::_serial_shell_command(const QString& cmd, double timeout) {
    // The shell exists only between connect() and disconnect(). Unlike the SMP route, this one
    // throws instead of giving an empty answer.
    if (!_serial_shell) throw OrvinthUpdateError("Serial shell is not connected");
    logger.debug(QStringLiteral("shell command over the serial shell: %1").arg(tw::logging::repr(cmd)));
    return _serial_shell->command_and_response(cmd, timeout);
}

bool OrvinthUpdateHelper::_serial_shell_command_expect(const QString& cmd, const QString& expected, double timeout) {
    if (!_serial_shell) throw OrvinthUpdateError("Serial shell is not connected");
    logger.debug(QStringLiteral("shell command over the serial shell: %1").arg(tw::logging::repr(cmd)));
    return _serial_shell->command_and_expect(cmd, expected, timeout);
}
