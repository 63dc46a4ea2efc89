/*
 * Delivers a mask byte to a simulated tracker through a local socket and returns normally only
 * when the reply line is "ok". The function connects, writes, collects bytes up to a newline and
 * then judges the line, and other outcomes leave through fail(). The socket lives on the stack, so
 * a throw releases it too.
 */
#include "device/virtual_uart_switch.h"

#include <QDeadlineTimer>
#include <QLocalSocket>

#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString& text) { throw std::runtime_error(text.toStdString()); }

}  // namespace

void switch_virtual_uart(const QString& control_path, quint8 mask, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    QLocalSocket socket;
    socket.connectToServer(control_path);
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        fail(QStringLiteral("Cannot reach the virtual UART switch at %1: %2").arg(control_path, socket.errorString()));

    const char byte = char(mask);
    socket.write(&byte, 1);
    if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
        fail(
            QStringLiteral("Cannot send to the virtual UART switch at %1: %2").arg(control_path, socket.errorString()));

    QByteArray answer;
    // The reply may arrive in pieces, such as "o" and then "k\n", so bytes accumulate until a
    // newline shows up or the shared deadline runs out.
    while (!answer.contains('\n')) {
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

    const int end = answer.indexOf('\n');
    if (end < 0) fail(QStringLiteral("No answer from the virtual UART switch at %1").arg(control_path));
    const QString line = QString::fromUtf8(answer.left(end)).trimmed();
    if (line == QLatin1String("ok")) return;
    // mid(5) cuts the letters of "error": "error busy" is reported as "busy", and a bare "error"
    // gives an empty reason.
    if (line.startsWith(QLatin1String("error")))
        fail(QStringLiteral("Virtual UART switch refused: %1").arg(line.mid(5).trimmed()));
    fail(QStringLiteral("Unexpected answer from the virtual UART switch at %1: %2").arg(control_path, line));
}
