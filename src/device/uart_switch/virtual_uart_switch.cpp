/*
 * Sends a one-byte request over a local socket and turns the one-line answer into a plain return
 * or a std::runtime_error. Both public functions go through the same exchange, supplying the
 * request byte and the endpoint name used in failure texts. Every call makes its own connection,
 * so nothing carries over between requests.
 */
#include "device/uart_switch/virtual_uart_switch.h"

#include <QDeadlineTimer>
#include <QLocalSocket>

#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString& text) { throw std::runtime_error(text.toStdString()); }

// One request byte, one answer line; `what` names the endpoint in failures.
void control_request(const QString& control_path, quint8 request, int timeout_ms, const QString& what) {
    // One budget covers connecting, writing and reading: if connecting takes 300 ms of 2000, 1700
    // ms remain for the rest.
    QDeadlineTimer deadline(timeout_ms);
    QLocalSocket socket;
    socket.connectToServer(control_path);
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        fail(QStringLiteral("Cannot reach the %1 at %2: %3").arg(what, control_path, socket.errorString()));

    const char byte = char(request);
    socket.write(&byte, 1);
    if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
        fail(QStringLiteral("Cannot send to the %1 at %2: %3").arg(what, control_path, socket.errorString()));

    QByteArray answer;
    while (!answer.contains('\n')) {
        // Bytes already buffered are taken without waiting, because waitForReadyRead reports only
        // newly arriving data.
        if (socket.bytesAvailable() == 0) {
            const qint64 left = deadline.remainingTime();
            // A peer that closes after its last line still leaves that line readable.
            if (left <= 0 || !socket.waitForReadyRead(int(left))) {
                answer += socket.readAll();
                break;
            }
        }
        answer += socket.readAll();
    }
    socket.disconnectFromServer();

    // Without a newline the answer counts as missing, even if part of a line arrived; text after
    // the first newline is ignored.
    const int end = answer.indexOf('\n');
    if (end < 0) fail(QStringLiteral("No answer from the %1 at %2").arg(what, control_path));
    const QString line = QString::fromUtf8(answer.left(end)).trimmed();
    if (line == QLatin1String("ok")) return;
    // For "virtual UART switch", the answer "error busy" is thrown as "Virtual UART switch
    // refused: busy".
    if (line.startsWith(QLatin1String("error")))
        fail(QStringLiteral("%1%2 refused: %3").arg(what.left(1).toUpper(), what.mid(1), line.mid(5).trimmed()));
    fail(QStringLiteral("Unexpected answer from the %1 at %2: %3").arg(what, control_path, line));
}

}  // namespace

void switch_virtual_uart(const QString& control_path, quint8 mask, int timeout_ms) {
    control_request(control_path, mask, timeout_ms, QStringLiteral("virtual UART switch"));
}

void set_virtual_low_latency(const QString& control_path, bool low, int timeout_ms) {
    control_request(control_path, low ? VIRTUAL_LOW_LATENCY_ON : VIRTUAL_LOW_LATENCY_OFF, timeout_ms,
                    QStringLiteral("virtual latency timer"));
}
