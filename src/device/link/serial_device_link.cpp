#include "device/link/serial_device_link.h"

#include "device/link/serial_polling.h"
#include "device/link/serial_shell.h"
#include "device/ports/port_latency.h"
#include "device/ports/serial_ports.h"
#include "smp/client.h"
#include "support/clock.h"

#include <QSerialPort>

template <class Call>
auto SerialDeviceLink::_on_port(Call call) {
    try {
        return call();
    } catch (const PortGone&) {
        throw;
    } catch (const std::exception& e) {
        // Looked at only after a failure: a port that failed and is no longer there was unplugged.
        if (!port_present()) throw PortGone(_port, e);
        throw;
    }
}

bool SerialDeviceLink::port_present() const { return serial_port_present(_port); }

SerialDeviceLink::SerialDeviceLink(QString port, qint32 baudrate)
    : _port(std::move(port)), _baudrate(baudrate), _client(_new_client()) {}

std::unique_ptr<smp::SmpClient> SerialDeviceLink::_new_client() const {
    return std::make_unique<smp::SmpClient>(_port, _baudrate, CLIENT_RETRIES, _timeout);
}

SerialDeviceLink::~SerialDeviceLink() {
    // The shell borrows the client's port, the latency request needs it open: both go first.
    _serial_shell.reset();
    _low_latency.reset();
}

void SerialDeviceLink::connect() {
    _on_port([this] { _client->connect(); });
    if (!_low_latency) _low_latency = std::make_unique<LowLatencyPort>(*_client);
    _serial_shell = std::make_unique<SerialShell>(_client->serial_port());
    _serial_shell->set_echo(shell_echo());
}

void SerialDeviceLink::disconnect() {
    _console.clear();
    _serial_shell.reset();
    _low_latency.reset();
    _client->disconnect();
}

void SerialDeviceLink::update_timeout(std::chrono::seconds timeout) {
    _timeout = timeout;
    disconnect();
    _client = _new_client();
    connect();
}

std::optional<ConsoleLine> SerialDeviceLink::read_line(tw::Seconds timeout) {
    return _on_port([&] { return _read_line(timeout); });
}

std::optional<ConsoleLine> SerialDeviceLink::_read_line(tw::Seconds timeout) {
    QSerialPort* port = _client->serial_port();
    if (!port) throw smp::SmpPortError(QStringLiteral("Not connected to serial port %1").arg(_port).toStdString());
    // What came in with the last answer is older than what waits on the port; what the device
    // printed before that answer came from before it.
    const smp::SmpClient::ConsoleText text = _client->take_console_text();
    _console.feed_before_answer(text.before_answer);
    _console.feed(text.after_answer);
    tw::Clock& clock = tw::clock();
    const tw::Seconds deadline = clock.now() + timeout;
    while (true) {
        if (std::optional<ConsoleLine> line = _console.next()) return line;
        if (clock.now() >= deadline) return std::nullopt;
        if (port->bytesAvailable() == 0 && !port->waitForReadyRead(serial_polling::READ_WAIT_MS) &&
            port->error() != QSerialPort::NoError && port->error() != QSerialPort::TimeoutError)
            throw smp::SmpPortError(
                QStringLiteral("Read from %1 failed: %2").arg(_port, port->errorString()).toStdString());
        port->clearError();
        const QByteArray bytes = port->readAll();
        if (bytes.isEmpty()) clock.sleep(serial_polling::POLL_PAUSE);
        else _console.feed(bytes);
    }
}

smp::RawResponse SerialDeviceLink::request_once(const smp::Request& request, std::optional<tw::Seconds> timeout) {
    return _on_port([&] { return _client->request_raw(request, timeout); });
}

void SerialDeviceLink::image_upload(const QByteArray& image, int image_number, const OffsetCallback& on_offset,
                                    tw::Seconds first_chunk_timeout) {
    _on_port([&] { _client->image_upload(image, image_number, on_offset, first_chunk_timeout); });
}

void SerialDeviceLink::file_upload(const QByteArray& data, const QString& device_path, tw::Seconds chunk_timeout,
                                   const OffsetCallback& on_offset) {
    _on_port([&] { _client->file_upload(data, device_path, chunk_timeout, on_offset); });
}

QString SerialDeviceLink::serial_shell_response(const QString& cmd, tw::Seconds timeout) {
    return _on_port([&] { return _serial_shell->command_and_response(cmd, timeout); });
}

bool SerialDeviceLink::serial_shell_expect(const QString& cmd, const QString& expected, tw::Seconds timeout) {
    return _on_port([&] { return _serial_shell->command_and_expect(cmd, expected, timeout); });
}
