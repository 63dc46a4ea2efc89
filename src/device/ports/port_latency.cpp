/*
 * Shortens a port's latency timer for as long as the object lives. The constructor first looks for
 * a virtual tracker's control socket, and only without one turns to the Linux serial driver.
 * Whichever way succeeds leaves its mark in a member, and the destructor reads those marks to know
 * what to undo; after a refusal there is no mark and nothing is undone.
 */
#include "device/ports/port_latency.h"

#include "device/ports/serial_ports.h"
#include "device/uart_switch/virtual_uart_switch.h"
#include "smp/client.h"
#include "support/logging.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSerialPort>
#include <QSet>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstring>
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace {

const tw::Logger logger("port_latency");

// A port whose driver refuses is reported once, not at every reconnect.
void report_refusal_once(const QString& port, const QString& why) {
    // Shared by all callers, hence the mutex. Ports are not removed again, so a later refusal of
    // the same port stays silent even for another reason.
    static QMutex mutex;
    static QSet<QString> reported;
    QMutexLocker lock(&mutex);
    if (reported.contains(port)) return;
    reported.insert(port);
    logger.debug(QStringLiteral("The latency timer of %1 stays as it is: %2").arg(port, why));
}

// Without the environment variable the ports file is not read at all. An empty result also stands
// for a port that is not in the file or has no control socket; it is then handled as a real port.
QString virtual_control_of(const QString& port) {
    if (qEnvironmentVariableIsEmpty(VIRTUAL_PORTS_ENV)) return {};
    for (const SerialPortEntry& entry : list_virtual_serial_ports())
        if (entry.device == port) return entry.virtual_control;
    return {};
}

#ifdef Q_OS_LINUX
int native_handle(smp::SmpClient& client) {
    QSerialPort* port = client.serial_port();
    return port ? int(port->handle()) : -1;
}
#endif

}  // namespace

LowLatencyPort::LowLatencyPort(smp::SmpClient& client) : _client(client) {
    const QString name = client.port_name();
    const QString control = virtual_control_of(name);
    if (!control.isEmpty()) {
        try {
            set_virtual_low_latency(control, true);
            // Set only after the request went through, so a refused one leaves active() false and
            // the destructor idle.
            _virtual_control = control;
            logger.debug(QStringLiteral("Virtual tracker on %1: 1 ms latency timer").arg(name));
        } catch (const std::exception& e) {
            report_refusal_once(name, QString::fromUtf8(e.what()));
        }
        // A refusal ends here as well: a virtual port is not tried through the driver.
        return;
    }
#ifdef Q_OS_LINUX
    const int fd = native_handle(client);
    serial_struct serial{};
    if (fd < 0 || ::ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        report_refusal_once(name, QStringLiteral("its driver does not report serial settings (%1)")
                                      .arg(QString::fromLocal8Bit(strerror(errno))));
        return;
    }
    if (serial.flags & ASYNC_LOW_LATENCY) return;  // already low: nothing to restore either
    const int previous = serial.flags;
    // Added to the flags just read, so the driver's other settings are written back as they were.
    serial.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(fd, TIOCSSERIAL, &serial) != 0) {
        report_refusal_once(name, QStringLiteral("its driver refuses the low latency flag (%1)")
                                      .arg(QString::fromLocal8Bit(strerror(errno))));
        return;
    }
    _previous_flags = previous;
    logger.debug(QStringLiteral("%1: low latency flag set").arg(name));
#endif
}

LowLatencyPort::~LowLatencyPort() {
    if (!_virtual_control.isEmpty()) {
        try {
            // An exception that left the destructor would end the program, so a failure is only
            // logged.
            set_virtual_low_latency(_virtual_control, false);
        } catch (const std::exception& e) {
            logger.debug(QStringLiteral("Could not give %1 its own latency timer back: %2")
                             .arg(_client.port_name(), QString::fromUtf8(e.what())));
        }
    }
#ifdef Q_OS_LINUX
    // Asks whether flags were stored, not what they are: stored flags of 0 still need restoring.
    if (!_previous_flags) return;
    // The driver keeps the flag beyond close: put back what was there, whatever else changed since.
    const int fd = native_handle(_client);
    serial_struct serial{};
    if (fd < 0 || ::ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
    // Only the low latency bit comes from the saved flags; the other bits keep their present
    // state.
    serial.flags = (serial.flags & ~ASYNC_LOW_LATENCY) | (*_previous_flags & ASYNC_LOW_LATENCY);
    if (::ioctl(fd, TIOCSSERIAL, &serial) != 0)
        logger.debug(QStringLiteral("%1: could not clear the low latency flag (%2)")
                         .arg(_client.port_name(), QString::fromLocal8Bit(strerror(errno))));
#endif
}
