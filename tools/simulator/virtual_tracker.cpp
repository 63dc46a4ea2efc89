#include "virtual_tracker.h"

#include <QCborValue>
#include <QLocalSocket>

namespace sim {

namespace {

// Control requests besides the CBUS masks: the serial driver's low latency flag on and off.
constexpr quint8 LOW_LATENCY_ON = 0x4C;   // 'L'
constexpr quint8 LOW_LATENCY_OFF = 0x6C;  // 'l'

}  // namespace

VirtualTracker::VirtualTracker(Scenario scenario, QString ports_file, QString control_path, LinkOptions link,
                               QObject* parent)
    : QObject(parent),
      _scenario(std::move(scenario)),
      _app(_scenario),
      _upload_faults(_scenario),
      _shell(_scenario.prompt, [this](const QString& line) { return _app.run(line); }),
      _line(link.baud, link.latency_ms),
      _registry(std::move(ports_file)),
      _control_path(std::move(control_path)),
      _trace(link.trace) {
    _nrf = std::make_unique<Side>(_scenario, _scenario.user, &_app);
    _ble = std::make_unique<Side>(_scenario, _scenario.ble, nullptr);
    connect(&_pty, &PtyPort::received, &_line, &LineModel::from_host);
    connect(&_line, &LineModel::to_device, this, &VirtualTracker::receive);
    connect(&_line, &LineModel::to_host, &_pty, &PtyPort::write);
    connect(&_control, &QLocalServer::newConnection, this, &VirtualTracker::control_connection);
    _reenumerate.setSingleShot(true);
    connect(&_reenumerate, &QTimer::timeout, this, &VirtualTracker::reopen_port);
    if (_scenario.log_interval_ms > 0) {
        _log_timer.setInterval(_scenario.log_interval_ms);
        connect(&_log_timer, &QTimer::timeout, this, &VirtualTracker::log_tick);
    }
}

VirtualTracker::~VirtualTracker() { stop(); }

bool VirtualTracker::start(QString* error) {
    if (!_pty.open(error)) return false;
    if (!_control_path.isEmpty()) {
        QLocalServer::removeServer(_control_path);
        if (!_control.listen(_control_path)) {
            if (error) *error = QStringLiteral("cannot listen on %1: %2").arg(_control_path, _control.errorString());
            _pty.close();
            return false;
        }
    }
    if (!_registry.publish(_scenario.serial, _pty.name(), _control_path)) {
        if (error) *error = QStringLiteral("cannot write the virtual ports file");
        _pty.close();
        _control.close();
        return false;
    }
    _started = true;
    if (_scenario.log_interval_ms > 0) _log_timer.start();
    return true;
}

void VirtualTracker::stop() {
    if (!_started) return;
    _started = false;
    _log_timer.stop();
    _reenumerate.stop();
    _registry.withdraw(_scenario.serial);
    _pty.close();
    _control.close();
}

void VirtualTracker::send(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    emit sent(bytes);
    _line.from_device(bytes);
}

void VirtualTracker::send_response(const wire::Packet& packet) {
    QByteArray out = _scenario.garbage_between_frames;
    // A frame cut off by a glitch: a start marker and some text, no line feed.
    if (_scenario.stray_marker) out += "\x06\x09QUFBQQ";
    ++_responses;
    const bool corrupt = _scenario.corrupt_crc_every > 0 && _responses % _scenario.corrupt_crc_every == 0;
    out += wire::encode_frames(wire::encode_packet(packet), corrupt);
    send(out);
}

void VirtualTracker::receive(const QByteArray& bytes) {
    if (_scenario.silent) return;
    const Controller which = _mux.selected();
    Side& s = side(which);
    if (s.quiet) return;
    const int dropped_before = s.decoder.dropped();
    const QList<QByteArray> packets = s.decoder.feed(bytes);
    // Said on stderr so a test can tell a garbled request (e.g. bytes of two writers mixed).
    if (s.decoder.dropped() > dropped_before) qWarning("trailwren-sim: dropped a request with a bad length or CRC");
    const QByteArray text = s.decoder.take_text();
    if (which == Controller::Nrf9151 && _scenario.text_shell && !text.isEmpty()) {
        if (_trace) qInfo("trailwren-sim: console bytes %s", text.toHex(' ').constData());
        send(_shell.feed(text));
    }
    for (const QByteArray& raw : packets) {
        const auto packet = wire::decode_packet(raw);
        if (!packet) continue;
        if (raw.size() > _scenario.buf_size) {
            // The device's SMP buffer cannot hold it: a real one drops it unanswered.
            qWarning("trailwren-sim: dropped a request of %d bytes, larger than the device buffer of %d",
                     int(raw.size()), _scenario.buf_size);
            continue;
        }
        const auto outcome = s.server.handle(*packet);
        if (_trace) {
            const auto& h = packet->header;
            qInfo("trailwren-sim: %s request v%d op %d group %d command %d seq %d: %s -> %s",
                  which == Controller::Ble ? "BLE" : "nRF9151", h.version + 1, int(h.op), h.group, h.command,
                  h.sequence, qPrintable(QCborValue::fromCbor(packet->payload).toDiagnosticNotation()),
                  outcome.response ? qPrintable(QCborValue::fromCbor(outcome.response->payload).toDiagnosticNotation())
                                   : "(no answer)");
        }
        const auto fault = outcome.response
                               ? _upload_faults.decide(packet->header.group, packet->header.command,
                                                       QCborValue::fromCbor(packet->payload).toMap(),
                                                       QCborValue::fromCbor(outcome.response->payload).toMap())
                               : UploadFaults::Action::Answer;
        if (fault == UploadFaults::Action::Vanish) return vanish();
        if (fault == UploadFaults::Action::Reset) return begin_reset(which);
        if (fault == UploadFaults::Action::DropAnswer) {
            if (_trace) qInfo("trailwren-sim: the answer to that chunk is lost");
            continue;
        }
        if (outcome.response) send_response(*outcome.response);
        if (outcome.reset) {
            begin_reset(which);
            return;  // what follows the reset request is lost with the reboot
        }
    }
}

void VirtualTracker::begin_reset(Controller c) {
    Side& s = side(c);
    s.quiet = true;
    if (_trace) qInfo("trailwren-sim: %s resets", c == Controller::Ble ? "BLE" : "nRF9151");
    QTimer::singleShot(_scenario.reset_quiet_ms, this, [this, c] {
        Side& s = side(c);
        s.images.boot();
        s.server.reboot();
        s.decoder.reset();
        if (c == Controller::Nrf9151) {
            _app.boot();
            _shell.reset();
        }
        s.quiet = false;
    });
}

void VirtualTracker::vanish() {
    // Unplugged: the port and its entry go, and nothing brings them back.
    if (_trace) qInfo("trailwren-sim: the port vanishes");
    _registry.withdraw(_scenario.serial);
    _pty.close();
    _line.clear();
    _log_timer.stop();
}

void VirtualTracker::log_tick() {
    if (_mux.selected() != Controller::Nrf9151 || _nrf->quiet || !_app.logging()) return;
    send(_scenario.log_line.toUtf8() + "\r\n");
}

void VirtualTracker::control_connection() {
    while (QLocalSocket* socket = _control.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            const QByteArray request = socket->read(1);
            if (request.isEmpty()) return;
            const quint8 mask = quint8(request[0]);
            if (mask == LOW_LATENCY_ON || mask == LOW_LATENCY_OFF) {
                _line.set_low_latency(mask == LOW_LATENCY_ON);
                if (_trace) qInfo("trailwren-sim: latency %d ms", _line.latency_ms());
                socket->write("ok\n");
                socket->flush();
                return;
            }
            const auto to = Multiplexer::controller_for_mask(mask);
            if (!to) {
                socket->write(QStringLiteral("error unsupported CBUS value 0x%1\n")
                                  .arg(mask, 2, 16, QLatin1Char('0'))
                                  .toLatin1());
                socket->flush();
                return;
            }
            switch_uart(*to);
            socket->write("ok\n");
            socket->flush();
        });
    }
}

void VirtualTracker::switch_uart(Controller to) {
    // Setting the pins resets the FT-X: its port disappears and comes back, maybe renamed.
    if (_trace) qInfo("trailwren-sim: UART switched to %s", to == Controller::Ble ? "BLE" : "nRF9151");
    _registry.withdraw(_scenario.serial);
    _pty.close();
    _line.clear();
    _line.set_low_latency(false);  // a new device: the driver starts from its default timer
    _mux.select(to);
    _nrf->decoder.reset();
    _ble->decoder.reset();
    _shell.reset();
    if (_scenario.port_never_returns) return;
    _reenumerate.start(_scenario.reenumerate_ms);
}

void VirtualTracker::reopen_port() {
    if (!_started) return;
    QString error;
    if (!_pty.open(&error)) {
        qWarning("trailwren-sim: %s", qPrintable(error));
        return;
    }
    _registry.publish(_scenario.serial, _pty.name(), _control_path);
}

}  // namespace sim
