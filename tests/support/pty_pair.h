#pragma once
// A pseudo-terminal pair for in-test fake devices: the code under test opens slave_path() with
// QSerialPort; the test plays the device on the master side, directly or through a PtyResponder.

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <thread>

class PtyPair {
public:
    PtyPair();  // raw mode on both sides; ok() tells whether it worked
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return _master >= 0; }
    const QString& slave_path() const { return _slave_path; }
    int master_fd() const { return _master; }

    bool write_master(const QByteArray& bytes);
    // What arrives on the master within `timeout_ms` of waiting for the first byte (then drains).
    QByteArray read_master(int timeout_ms);

private:
    int _master = -1;
    int _slave = -1;  // kept open so the master never sees a hang-up between opens of the slave
    QString _slave_path;
};

// Runs a device on the master side on its own thread: every chunk of bytes that arrives goes to
// `on_bytes`, and what it returns is written back. Stops (and joins) on destruction.
class PtyResponder {
public:
    using Handler = std::function<QByteArray(const QByteArray& received)>;
    PtyResponder(PtyPair& pty, Handler on_bytes);
    ~PtyResponder();
    void stop();

private:
    PtyPair& _pty;
    Handler _on_bytes;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};
