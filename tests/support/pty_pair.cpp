/*
 * Opens a raw pseudo-terminal pair, moves bytes over its master side and can run a handler on a
 * thread that answers what arrives. The thread loops over read_master and write_master until
 * stop() sets the flag and joins it, so the pair must outlive the responder.
 */
#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Without raw mode the terminal layer would echo input and translate line ends, which corrupts
// binary traffic.
void make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

PtyPair::PtyPair() {
    char name[256] = {};
    if (openpty(&_master, &_slave, name, nullptr, nullptr) != 0) {
        _master = _slave = -1;
        return;
    }
    make_raw(_slave);
    make_raw(_master);
    _slave_path = QString::fromLocal8Bit(name);
}

PtyPair::~PtyPair() {
    if (_slave >= 0) ::close(_slave);
    if (_master >= 0) ::close(_master);
}

bool PtyPair::write_master(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            // A full buffer or a signal is no failure: wait up to 100 ms for room, then try the
            // same remainder again.
            if (errno == EINTR || errno == EAGAIN) {
                pollfd p{_master, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return false;
        }
        done += n;
    }
    return true;
}

QByteArray PtyPair::read_master(int timeout_ms) {
    QByteArray out;
    int wait = timeout_ms;
    while (true) {
        pollfd p{_master, POLLIN, 0};
        if (::poll(&p, 1, wait) <= 0 || !(p.revents & POLLIN)) return out;
        char buf[4096];
        const ssize_t n = ::read(_master, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, n);
        wait = 0;  // drain what is already there, then return
    }
}

PtyResponder::PtyResponder(PtyPair& pty, Handler on_bytes) : _pty(pty), _on_bytes(std::move(on_bytes)) {
    _thread = std::thread([this] {
        while (!_stop.load()) {
            // The short timeout bounds how long stop() waits for an idle thread to see the flag.
            const QByteArray in = _pty.read_master(20);
            if (in.isEmpty()) continue;
            const QByteArray reply = _on_bytes(in);
            if (!reply.isEmpty()) _pty.write_master(reply);
        }
    });
}

PtyResponder::~PtyResponder() { stop(); }

void PtyResponder::stop() {
    _stop.store(true);
    // The joinable check lets the destructor call this again after an explicit stop().
    if (_thread.joinable()) _thread.join();
}
