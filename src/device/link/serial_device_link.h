#pragma once
// The link to a tracker on a serial port: an SMP client on the port (the latency timer at its
// shortest while open) and the text shell on the same port.

#include "device/link/console_lines.h"
#include "device/link/device_link.h"
#include "smp/client.h"

#include <memory>

class LowLatencyPort;
class SerialShell;

class SerialDeviceLink final : public DeviceLink {
public:
    explicit SerialDeviceLink(QString port, qint32 baudrate = smp::DEFAULT_BAUD);
    ~SerialDeviceLink() override;
    SerialDeviceLink(const SerialDeviceLink&) = delete;
    SerialDeviceLink& operator=(const SerialDeviceLink&) = delete;

    void connect() override;
    void disconnect() override;
    void update_timeout(std::chrono::seconds timeout) override;
    std::chrono::seconds timeout() const override { return _timeout; }
    QString port() const override { return _port; }
    bool port_present() const override;

    std::optional<ConsoleLine> read_line(tw::Seconds timeout) override;
    smp::RawResponse request_once(const smp::Request& request, std::optional<tw::Seconds> timeout = {}) override;
    void image_upload(const QByteArray& image, int image_number, const OffsetCallback& on_offset,
                      tw::Seconds first_chunk_timeout) override;
    void file_upload(const QByteArray& data, const QString& device_path, tw::Seconds chunk_timeout,
                     const OffsetCallback& on_offset) override;

    smp::SmpClient& client() { return *_client; }
    qint32 baudrate() const { return _baudrate; }

protected:
    bool has_serial_shell() const override { return _serial_shell != nullptr; }
    QString serial_shell_response(const QString& cmd, tw::Seconds timeout) override;
    bool serial_shell_expect(const QString& cmd, const QString& expected, tw::Seconds timeout) override;

private:
    // Runs one call on the port; a failure with the port gone becomes PortGone.
    template <class Call>
    auto _on_port(Call call);
    std::optional<ConsoleLine> _read_line(tw::Seconds timeout);
    // The SMP client for the current answer timeout.
    std::unique_ptr<smp::SmpClient> _new_client() const;

    QString _port;
    qint32 _baudrate;
    std::chrono::seconds _timeout = DEFAULT_TIMEOUT;
    std::unique_ptr<smp::SmpClient> _client;
    std::unique_ptr<SerialShell> _serial_shell;
    ConsoleLines _console;                         // what read_line has read but not yet given
    std::unique_ptr<LowLatencyPort> _low_latency;  // last: gone before the client closes the port
};
