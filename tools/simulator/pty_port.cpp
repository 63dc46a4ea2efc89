/*
 * Moves bytes between the master side of a pseudo-terminal and Qt without blocking. A timer polls
 * until a client opens the slave; then it stops and the read notifier takes over, until a failed
 * read hands control back to the timer. Outgoing bytes queue in _out and drain at once, or through
 * the write notifier when the terminal is full.
 */
#include "pty_port.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {
constexpr qsizetype MAX_PENDING = 1 << 20;
}

PtyPort::PtyPort(QObject* parent) : QObject(parent) {
    _client_poll.setInterval(10);
    connect(&_client_poll, &QTimer::timeout, this, &PtyPort::_watch_for_client);
}

PtyPort::~PtyPort() { close(); }

bool PtyPort::open(QString* error) {
    close();
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        if (error) *error = QStringLiteral("cannot open a pseudo-terminal: %1").arg(qt_error_string(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    char name[128] = {};
    if (ptsname_r(fd, name, sizeof name) != 0) {
        if (error) *error = QStringLiteral("cannot name the pseudo-terminal");
        ::close(fd);
        return false;
    }
    // Raw mode on the slave; the settings stay with the terminal while the master is open.
    const int slave = ::open(name, O_RDWR | O_NOCTTY);
    // This open and close also matters for client detection: on Linux the master reports POLLHUP
    // once its slave has been opened and closed again.
    if (slave >= 0) {
        termios t{};
        if (tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            cfsetispeed(&t, B921600);
            cfsetospeed(&t, B921600);
            tcsetattr(slave, TCSANOW, &t);
        }
        ::close(slave);
    }
    _fd = fd;
    _name = QString::fromLocal8Bit(name);
    _client = false;
    _read = new QSocketNotifier(_fd, QSocketNotifier::Read, this);
    // Stays off until a client is there, because a hung-up master would wake the notifier again
    // and again.
    _read->setEnabled(false);
    connect(_read, &QSocketNotifier::activated, this, &PtyPort::_read_ready);
    _write = new QSocketNotifier(_fd, QSocketNotifier::Write, this);
    _write->setEnabled(false);
    connect(_write, &QSocketNotifier::activated, this, &PtyPort::_flush);
    _client_poll.start();
    return true;
}

void PtyPort::close() {
    _client_poll.stop();
    delete _read;
    _read = nullptr;
    delete _write;
    _write = nullptr;
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
    _client = false;
    _out.clear();
}

void PtyPort::_watch_for_client() {
    pollfd p{_fd, POLLIN, 0};
    // POLLHUP means that nobody holds the slave open, so the timer keeps running.
    if (::poll(&p, 1, 0) < 0 || (p.revents & POLLHUP)) return;
    _client = true;
    _client_poll.stop();
    _read->setEnabled(true);
    _read_ready();
}

void PtyPort::_read_ready() {
    char buf[4096];
    QByteArray got;
    for (;;) {
        const ssize_t n = ::read(_fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means drained with the client still connected.
        if (n < 0 && errno == EAGAIN) break;
        // EIO: the last client closed the slave
        _client = false;
        _read->setEnabled(false);
        _write->setEnabled(false);
        _out.clear();
        _client_poll.start();
        break;
    }
    // Bytes read before a hang-up are still delivered, after the state has been switched.
    if (!got.isEmpty()) emit received(got);
}

void PtyPort::write(const QByteArray& bytes) {
    if (_fd < 0 || !_client) return;
    _out.append(bytes);
    // Over 1 MiB the oldest bytes are dropped and the newest kept.
    if (_out.size() > MAX_PENDING) _out = _out.right(MAX_PENDING);
    _flush();
}

void PtyPort::_flush() {
    while (!_out.isEmpty()) {
        const ssize_t n = ::write(_fd, _out.constData(), size_t(_out.size()));
        if (n > 0) {
            _out.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            _write->setEnabled(true);
            return;
        }
        _out.clear();  // the client went away
        break;
    }
    // An empty queue must switch this off, since a writable terminal would fire it constantly.
    if (_write) _write->setEnabled(false);
}

}  // namespace sim
