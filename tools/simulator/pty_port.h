#pragma once
// The line's device end: the master side of a pseudo-terminal whose slave (the name clients
// open) is in raw mode. Bytes written while no client holds the slave open are lost, as on a
// UART nobody listens to.

#include <QObject>
#include <QTimer>

class QSocketNotifier;

namespace sim {

class PtyPort : public QObject {
    Q_OBJECT
public:
    explicit PtyPort(QObject* parent = nullptr);
    ~PtyPort() override;

    // Opens a new pseudo-terminal; false with `error` set on failure.
    bool open(QString* error);
    void close();
    bool is_open() const { return _fd >= 0; }
    QString name() const { return _name; }
    void write(const QByteArray& bytes);

signals:
    void received(const QByteArray& bytes);

private:
    void _read_ready();
    void _flush();
    void _watch_for_client();

    int _fd = -1;
    QString _name;
    QSocketNotifier* _read = nullptr;
    QSocketNotifier* _write = nullptr;
    QTimer _client_poll;  // while no client has the slave open
    bool _client = false;
    QByteArray _out;
};

}  // namespace sim
