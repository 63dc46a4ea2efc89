/*
 * Runs the simulated tracker on a pseudo terminal. Host bytes pass through the line model to
 * receive(), which decodes them for the controller the multiplexer selects and queues the packets;
 * _serve_next() takes one at a time to _handle(), and answers return through _send(). Each side
 * has its own server, decoder, queue and boot state, and timers move a side from bootloader to
 * application or recovery. A local control socket switches the UART, sets the latency and releases
 * held uploads.
 */
#include "virtual_tracker.h"

#include "sim_log.h"

#include <QCborValue>
#include <QLocalSocket>
#include <utility>

namespace sim {

namespace {

// Control requests besides the CBUS masks: the serial driver's low latency flag on and off.
constexpr quint8 LOW_LATENCY_ON = 0x4C;   // 'L'
constexpr quint8 LOW_LATENCY_OFF = 0x6C;  // 'l'
// A test's go-ahead for an upload held by `hold_upload_at_offset`.
constexpr quint8 RELEASE_UPLOAD = 0x52;  // 'R'

}  // namespace

// The app, the upload faults and the shell are built from the member _scenario, not from the
// argument, which has been moved from. The member must therefore be declared ahead of them, as
// declaration order decides initialisation.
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
      _trace(link.trace),
      _latency_fixed(link.latency_fixed) {
    // Only the nRF9151 side gets the app; the null pointer limits the BLE side to OS and image
    // commands.
    _nrf = std::make_unique<Side>(_scenario, _scenario.user, &_app);
    _ble = std::make_unique<Side>(_scenario, _scenario.ble, nullptr);
    connect(&_pty, &PtyPort::received, &_line, &LineModel::from_host);
    connect(&_line, &LineModel::to_device, this, &VirtualTracker::receive);
    connect(&_line, &LineModel::to_host, &_pty, &PtyPort::write);
    connect(&_control, &QLocalServer::newConnection, this, &VirtualTracker::_control_connection);
    _reenumerate.setSingleShot(true);
    connect(&_reenumerate, &QTimer::timeout, this, &VirtualTracker::_reopen_port);
    if (_scenario.log_interval_ms > 0) {
        _log_timer.setInterval(_scenario.log_interval_ms);
        connect(&_log_timer, &QTimer::timeout, this, &VirtualTracker::_log_tick);
    }
}

VirtualTracker::~VirtualTracker() { stop(); }

bool VirtualTracker::start(QString* error) {
    // The registry entry is published last, so a client that finds it can already open the port
    // and reach the control socket. Each failure closes what was opened before it.
    if (!_pty.open(error)) return false;
    if (!_control_path.isEmpty()) {
        // A socket file left by a run that ended abruptly would make listen() fail.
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
    // Lets the destructor follow an explicit stop(), or a start() that failed, without withdrawing
    // anything twice.
    if (!_started) return;
    _started = false;
    _log_timer.stop();
    _reenumerate.stop();
    _registry.withdraw(_scenario.serial);
    _pty.close();
    _control.close();
}

void VirtualTracker::_send(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    emit sent(bytes);
    _line.from_device(bytes);
}

void VirtualTracker::_send_response(const wire::Packet& packet) {
    QByteArray out = _scenario.garbage_between_frames;
    // A frame cut off by a glitch: a start marker and some text, no line feed.
    if (_scenario.stray_marker) out += "\x06\x09QUFBQQ";
    // Counts the answers of both controllers together. With corrupt_crc_every at 3, answers 3, 6,
    // 9 and so on carry a wrong CRC.
    ++_responses;
    const bool corrupt = _scenario.corrupt_crc_every > 0 && _responses % _scenario.corrupt_crc_every == 0;
    const QByteArray raw = wire::encode_packet(packet);
    // The damaged copy is sent in addition to the regular frames, so a client that skips it still
    // finds its answer in the same burst.
    if (_scenario.damaged_copy == "first") out += wire::encode_frames(raw, true);
    out += wire::encode_frames(raw, corrupt);
    if (_scenario.damaged_copy == "last") out += wire::encode_frames(raw, true);
    _send(out);
}

void VirtualTracker::receive(const QByteArray& bytes) {
    if (_scenario.silent) return;
    const Controller which = _mux.selected();
    Side& s = _side(which);
    if (s.boot == Boot::Starting) return;  // the application is not listening yet
    // dropped() is a running total, so only the difference tells whether these bytes lost a
    // packet.
    const int dropped_before = s.decoder.dropped();
    const QList<QByteArray> packets = s.decoder.feed(bytes);
    // Said on stderr so a test can tell a garbled request (e.g. bytes of two writers mixed).
    if (s.decoder.dropped() > dropped_before) qCWarning(sim_log, "dropped a request with a bad length or CRC");
    // Taken even when no shell will read it, so that text does not pile up in the decoder and
    // reach the shell later.
    const QByteArray text = s.decoder.take_text();
    if (s.boot == Boot::Bootloader) {
        // Waiting for serial recovery: every frame it gets makes it stay.
        s.kept_frames += int(packets.size());
        return;
    }
    if (which == Controller::Nrf9151 && s.boot == Boot::Running && _scenario.text_shell && !text.isEmpty()) {
        if (_trace) qCInfo(sim_log, "console bytes %s", text.toHex(' ').constData());
        // Console text is answered right away and needs no SMP buffer, even while requests are
        // waiting.
        _send(_shell.feed(text));
    }
    for (const QByteArray& raw : packets) {
        const auto packet = wire::decode_packet(raw);
        if (!packet) continue;
        // The size is that of the decoded packet with its header, not of the longer base64 text on
        // the line.
        if (raw.size() > _scenario.buf_size) {
            // The device's SMP buffer cannot hold it: a real one drops it unanswered.
            qCWarning(sim_log, "dropped a request of %d bytes, larger than the device buffer of %d", int(raw.size()),
                      _scenario.buf_size);
            continue;
        }
        // A request keeps its place in the queue during the hold time. With two buffers, the third
        // of three requests arriving together is dropped.
        if (int(s.waiting.size()) >= std::max(1, _scenario.buf_count)) {
            // No free buffer: the frame has nowhere to go.
            qCWarning(sim_log, "dropped a request, all %d buffers in use", _scenario.buf_count);
            continue;
        }
        s.waiting.push_back(*packet);
    }
    // `serving` means that a timer is running or an answer is held. Testing it keeps each side to
    // one chain of timers; _serve_next() carries the chain on for requests that arrive meanwhile.
    if (!s.serving && !s.waiting.empty()) {
        s.serving = true;
        QTimer::singleShot(_scenario.buffer_hold_ms, this, [this, which] { _serve_next(which); });
    }
}

void VirtualTracker::_serve_next(Controller c) {
    Side& s = _side(c);
    s.serving = false;
    // A reset or a UART switch may have emptied the queue while the timer ran.
    if (s.waiting.empty() || !s.answers()) return;
    const wire::Packet packet = s.waiting.front();
    s.waiting.pop_front();
    // False means this side must not go on by itself: the port vanished, a reset began or the
    // answer is held.
    if (!_handle(c, packet)) return;
    if (!s.waiting.empty()) {
        s.serving = true;
        QTimer::singleShot(_scenario.buffer_hold_ms, this, [this, c] { _serve_next(c); });
    }
}

bool VirtualTracker::_handle(Controller which, const wire::Packet& packet) {
    Side& s = _side(which);
    const auto outcome = s.server.handle(packet);
    if (_trace) {
        const auto& h = packet.header;
        qCInfo(sim_log, "%s%s request v%d op %d group %d command %d seq %d: %s -> %s",
               which == Controller::Ble ? "BLE" : "nRF9151", s.boot == Boot::Recovery ? " recovery" : "", h.version + 1,
               int(h.op), h.group, h.command, h.sequence,
               qPrintable(QCborValue::fromCbor(packet.payload).toDiagnosticNotation()),
               outcome.response ? qPrintable(QCborValue::fromCbor(outcome.response->payload).toDiagnosticNotation())
                                : "(no answer)");
    }
    // The server has already handled the chunk at this point, so a fault takes away only the
    // answer, never the stored data. Recovery mode is left out of the scripted faults.
    const auto fault = outcome.response && s.boot == Boot::Running
                           ? _upload_faults.decide(packet.header.group, packet.header.command,
                                                   QCborValue::fromCbor(packet.payload).toMap(),
                                                   QCborValue::fromCbor(outcome.response->payload).toMap())
                           : UploadFaults::Action::Answer;
    if (fault == UploadFaults::Action::Vanish) {
        _vanish();
        return false;
    }
    if (fault == UploadFaults::Action::Reset) {
        _begin_reset(which);
        return false;
    }
    if (fault == UploadFaults::Action::Hold) {
        if (_trace) qCInfo(sim_log, "the answer to that chunk is held until released");
        _held = HeldAnswer{.controller = which, .response = *outcome.response};
        // No timer is running now; _release_upload() or _switch_uart() has to clear this flag
        // before the side serves again.
        s.serving = true;  // busy: later requests wait in their buffers
        return false;
    }
    if (fault == UploadFaults::Action::DropAnswer) {
        if (_trace) qCInfo(sim_log, "the answer to that chunk is lost");
        return true;
    }
    // The answer goes out before the reset begins, so a client sees its reset request
    // acknowledged.
    if (outcome.response) _send_response(*outcome.response);
    if (outcome.reset) {
        _begin_reset(which);
        return false;  // what follows the reset request is lost with the reboot
    }
    return true;
}

void VirtualTracker::_begin_reset(Controller c) {
    Side& s = _side(c);
    s.boot = Boot::Bootloader;
    // Timers cannot be recalled here, so each carries the number of its boot. If a second reset
    // comes before the first one's timer fires, that timer brings 1, finds 2 and does nothing.
    const int generation = ++s.boot_generation;
    s.kept_frames = 0;
    s.waiting.clear();
    s.decoder.reset();
    s.server.set_recovery(false);
    const int swap_ms = s.images.swaps_at_boot() ? _scenario.boot_swap_ms : 0;
    const int bootloader_ms = swap_ms + _scenario.boot_recovery_window_ms;
    const int app_ms = _scenario.app_ms() + swap_ms;
    if (_trace)
        qCInfo(sim_log, "%s resets (bootloader %d ms, application after %d ms)",
               c == Controller::Ble ? "BLE" : "nRF9151", bootloader_ms, std::max(app_ms, bootloader_ms));
    // The application time counts from the reset, so the bootloader's share is taken off. With a
    // swap of 200 ms, a window of 300 and app_ms() of 1000, the bootloader ends after 500 and the
    // application starts 700 later, at 1200. A longer bootloader leaves 0, not a negative delay.
    const int app_after_ms = std::max(0, app_ms - bootloader_ms);
    if (bootloader_ms <= 0) return _end_bootloader(c, generation, app_after_ms);  // no time to keep anything
    QTimer::singleShot(bootloader_ms, this,
                       [this, c, generation, app_after_ms] { _end_bootloader(c, generation, app_after_ms); });
}

void VirtualTracker::_end_bootloader(Controller c, int generation, int app_after_ms) {
    Side& s = _side(c);
    if (s.boot_generation != generation) return;
    s.images.boot();  // the swap is done
    // Also forgets a file upload in progress; its later chunks are refused until one starts again
    // at offset 0.
    s.server.reboot();
    s.decoder.reset();
    // No timer is started on this path, so the side stays in recovery until another reset.
    if (s.kept_frames > 0) {
        // Always said: a client that spoke too early left the tracker in its bootloader.
        qCWarning(sim_log, "bootloader kept %d frame(s)", s.kept_frames);
        s.boot = Boot::Recovery;
        s.server.set_recovery(true);
        return;
    }
    s.boot = Boot::Starting;
    QTimer::singleShot(app_after_ms, this, [this, c, generation] { _start_application(c, generation); });
}

void VirtualTracker::_start_application(Controller c, int generation) {
    Side& s = _side(c);
    if (s.boot_generation != generation) return;
    // Drops a frame begun while the application was starting, so its tail cannot mix with the
    // first real request.
    s.decoder.reset();
    // Logging and the typed line belong to the nRF9151, so a BLE restart leaves them alone.
    if (c == Controller::Nrf9151) {
        _app.boot();
        _shell.reset();
    }
    s.boot = Boot::Running;
    if (_trace) qCInfo(sim_log, "%s application runs", c == Controller::Ble ? "BLE" : "nRF9151");
    // The banner is lost, not kept for later, when the line is on the other controller.
    if (!_scenario.boot_banner.isEmpty() && _mux.selected() == c) _send(_scenario.boot_banner.toUtf8() + "\r\n");
}

void VirtualTracker::_vanish() {
    // Unplugged: the port and its entry go, and nothing brings them back.
    if (_trace) qCInfo(sim_log, "the port vanishes");
    _registry.withdraw(_scenario.serial);
    _pty.close();
    _line.clear();
    _log_timer.stop();
}

void VirtualTracker::_release_upload() {
    if (_trace) qCInfo(sim_log, "upload released");
    // Done even when nothing is held, so that a release sent early keeps later answers from being
    // held.
    _upload_faults.release();
    if (!_held) return;
    // _held is emptied before the answer is sent, so one held answer goes out once only.
    const HeldAnswer held = *std::exchange(_held, std::nullopt);
    _send_response(held.response);
    Side& s = _side(held.controller);
    // Takes up the chain where _handle() broke it off: requests that waited during the hold are
    // served from here.
    s.serving = false;
    if (!s.waiting.empty()) {
        s.serving = true;
        QTimer::singleShot(_scenario.buffer_hold_ms, this, [this, c = held.controller] { _serve_next(c); });
    }
}

void VirtualTracker::_log_tick() {
    // A tick that finds the line switched away, the side not running or logging off is skipped,
    // not made up for later.
    if (_mux.selected() != Controller::Nrf9151 || _nrf->boot != Boot::Running || !_app.logging()) return;
    _send(_scenario.log_line.toUtf8() + "\r\n");
}

void VirtualTracker::_control_connection() {
    // One signal may stand for several pending connections, hence the loop.
    while (QLocalSocket* socket = _control.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            const QByteArray request = socket->read(1);
            if (request.isEmpty()) return;
            const quint8 mask = quint8(request[0]);
            // Tested ahead of the branch that sets the latency, so a fixed timer is reported as an
            // error and nothing changes.
            if ((mask == LOW_LATENCY_ON || mask == LOW_LATENCY_OFF) && _latency_fixed) {
                socket->write("error the latency timer cannot be changed\n");
                socket->flush();
                return;
            }
            if (mask == RELEASE_UPLOAD) {
                _release_upload();
                socket->write("ok\n");
                socket->flush();
                return;
            }
            if (mask == LOW_LATENCY_ON || mask == LOW_LATENCY_OFF) {
                _line.set_low_latency(mask == LOW_LATENCY_ON);
                if (_trace) qCInfo(sim_log, "latency %d ms", _line.latency_ms());
                socket->write("ok\n");
                socket->flush();
                return;
            }
            // Any byte not taken above is read as a CBUS mask, so a new request letter must be
            // tested before this point and must not equal a mask in use.
            const auto to = Multiplexer::controller_for_mask(mask);
            if (!to) {
                socket->write(QStringLiteral("error unsupported CBUS value 0x%1\n")
                                  .arg(mask, 2, 16, QLatin1Char('0'))
                                  .toLatin1());
                socket->flush();
                return;
            }
            _switch_uart(*to);
            socket->write("ok\n");
            socket->flush();
        });
    }
}

void VirtualTracker::_switch_uart(Controller to) {
    // Setting the pins resets the FT-X: its port disappears and comes back, maybe renamed.
    if (_trace) qCInfo(sim_log, "UART switched to %s", to == Controller::Ble ? "BLE" : "nRF9151");
    // The entry goes before the port closes, so that no client looks up a port that is already
    // gone.
    _registry.withdraw(_scenario.serial);
    _pty.close();
    _line.clear();
    _line.set_low_latency(false);  // a new device: the driver starts from its default timer
    _mux.select(to);
    // A held answer has kept its side busy without a timer. If the flag stayed set, that side
    // would never serve another request.
    if (_held) _side(_held->controller).serving = false;
    _held.reset();  // lost with the line
    // Both sides lose partial frames and waiting requests, but their boot state runs on: switching
    // the line does not reset the controllers.
    for (Side* s : {_nrf.get(), _ble.get()}) {
        s->decoder.reset();
        s->waiting.clear();
    }
    _shell.reset();
    if (_scenario.port_never_returns) return;
    // Starting the single-shot timer again restarts it, so two quick switches bring the port back
    // once, counted from the second.
    _reenumerate.start(_scenario.reenumerate_ms);
}

void VirtualTracker::_reopen_port() {
    if (!_started) return;
    QString error;
    if (!_pty.open(&error)) {
        qCWarning(sim_log, "%s", qPrintable(error));
        return;
    }
    // Published only after the port is open, with the name it has now, which may differ from the
    // earlier one.
    _registry.publish(_scenario.serial, _pty.name(), _control_path);
}

}  // namespace sim
