#pragma once
// An in-process tracker for device manager tests (tests only): FakeTracker holds what the
// tracker answers and records what it was asked; FakeDeviceLink is the DeviceLink the session
// opens on it, one per open, all sharing the tracker. Nothing touches a port and nothing waits
// in real time, so operations run in the test's virtual time.
//
// By default the tracker answers like the virtual tracker's default scenario: device firmware
// 1.0.0 in slot 0, the capabilities group, a modem and a network version, the update commands'
// success text. An uploaded image that is confirmed boots into slot 0 at the next reset.

#include "device/link/device_link.h"
#include "device/session/tracker_session.h"
#include "device/session/user_fw_features.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QStringList>
#include <atomic>
#include <functional>
#include <optional>
#include <utility>

// Reports that go nowhere, for tests that drive a TrackerSession directly; override what you
// want to hear.
class QuietReports : public DeviceReports {
public:
    void progress(const QString&) override {}
    void transfer(int, int, int) override {}
    void fw_info(UpdateableFw, const FwInfo&) override {}
    void modem_version(const ModemFwVersion&) override {}
    void network_info_version(const NetworkInfoVersion&) override {}
    void network_info_notice(const QString&) override {}
    void diagnostic(const QString&) override {}
    void connected() override {}
    void connect_failed(const QString&) override {}
    void disconnected() override {}
    void refresh_ui() override {}
    void update_complete(const QString&) override {}
    void update_failed(const QString&, const QString&) override {}
    void update_stopped(const QString&) override {}
    void unplugged(const QString&, const QString&) override {}
};

class FakeTracker {
public:
    FakeTracker();

    // ---- What it answers (set before the operation runs) ----
    QList<smp::ImageSlotState> images;      // the image list (nRF9151 side)
    QList<smp::ImageSlotState> ble_images;  // the BLE controller's image list
    // The serial ports the system lists (the UART switch finds the tracker among them): by
    // default one tracker, SERIAL on PORT.
    QList<SerialPortEntry> ports;
    double port_away_s = 0;  // after each UART switch the ports are listed again this much later
    std::optional<UserFwFeatures::CapabilityFields> capabilities;  // none: error `missing_group_rc`
    int missing_group_rc = 8;                                      // a stat group it does not have
    QHash<QString, QString> shell;     // command line -> output, both transports; others give ""
    int chunk_size = 512;              // upload chunks
    int failing_connects = 0;          // the next N connects throw
    int failing_uploads = 0;           // the next N upload attempts are refused at their first chunk (rc 1)
    bool swap_fails = false;           // a confirmed upload does not boot: the old image stays
    bool always_report_build = false;  // versions as "1.2.3.0" even without a build number
    int failing_update_commands = 0;   // the next N update commands ("modem update ..." etc.) give ""
    // Called with each acknowledged upload offset before the link reports it (on the worker thread).
    std::function<void(qint64)> on_upload_offset;
    // Called as a failing upload attempt gives up (on the worker thread).
    std::function<void()> on_upload_failure;
    // Called with each shell command line as it arrives (on the worker thread).
    std::function<void(const QString&)> on_shell_command;
    std::optional<QString> echo_reply;  // the echo's answer; none: what was sent
    QHash<QString, int> not_ready;      // command line -> how many first asks answer ""
    bool smp_shell = true;              // false: shell exec is refused, only the serial shell answers
    QList<quint16> silent_groups;       // SMP requests of these groups get no answer in time
    std::atomic_bool gone{false};       // every connect and request fails, the port still listed
    std::atomic_bool unplugged{false};  // the port is gone too: every call fails with PortGone
    // What it prints after each reset: (virtual seconds after the reset, line), in order. Empty
    // (the default): nothing, as firmware without a boot banner.
    QList<std::pair<double, QString>> boot_console;
    // A boot console of just the application's banner `seconds` after each reset.
    void print_banner_after(double seconds, const QString& banner = BANNER) { boot_console = {{seconds, banner}}; }
    // Lines it prints from now on: (virtual seconds from now, line), in order; any thread.
    void print_from_now(const QList<std::pair<double, QString>>& lines);
    static inline const QString BANNER = QStringLiteral("*** Booting nRF Connect SDK v2.6.1 ***");

    // ---- What it saw (read once the operation has ended) ----
    QStringList shell_commands() const;
    QStringList opened_ports() const;
    QHash<QString, QByteArray> files() const;
    int resets() const;
    int open_links() const;    // links connected right now
    int last_timeout() const;  // the answer timeout of the last link opened or changed, in seconds
    // In order: "sent G/C" for each SMP request (group/command), "sent shell CMD" for each serial
    // shell command, "sent upload", "reset" after a reset request, "printed LINE" for each
    // console line a link read, with the virtual time "@T" in front of each.
    QStringList traffic() const;

    // A DeviceLink factory for TrackerSession::Seams.
    TrackerSession::LinkFactory link_factory();
    // The UART switch's outside world for TrackerSession::Seams: `ports` and an FT-X whose
    // CBUS mask decides which image list the tracker answers with.
    FTDIUartHelper::Seams uart_seams();
    // Each switch as "SERIAL 0xMASK", in order.
    QStringList uart_switches() const;
    void set_uart_mask(const QString& serial, quint8 mask);

    static inline const QString PORT = QStringLiteral("/dev/ttyFAKE0");
    static inline const QString SERIAL = QStringLiteral("FAKE0001");

    // The default capabilities group of firmware 1.0.0+ (SMP shell, modem delta, network info).
    static UserFwFeatures::CapabilityFields default_capabilities();

private:
    friend class FakeDeviceLink;
    smp::RawResponse _answer(const smp::Request& request);
    QList<smp::ImageSlotState>& _side_images() { return _on_ble ? ble_images : images; }
    QString _shell_answer(const QString& cmd);
    void _upload(const QByteArray& data, const DeviceLink::OffsetCallback& on_offset, const QString& file_path);
    void _note(const QString& event);  // with _mutex held

    mutable QMutex _mutex;
    QStringList _shell_commands;
    QStringList _opened_ports;
    QHash<QString, QByteArray> _files;
    QStringList _uart_switches;
    bool _on_ble = false;
    tw::Seconds _ports_back_at{0};  // virtual time
    QByteArray _uploaded_image;
    bool _uploaded_confirmed = false;
    int _resets = 0;
    int _open_links = 0;
    int _last_timeout = int(DeviceLink::DEFAULT_TIMEOUT.count());
    QList<std::pair<tw::Seconds, QString>> _console;  // lines still to print, at virtual times
    QStringList _traffic;
};

class FakeDeviceLink final : public DeviceLink {
public:
    FakeDeviceLink(FakeTracker& tracker, QString port) : _tracker(tracker), _port(std::move(port)) {}
    ~FakeDeviceLink() override;

    void connect() override;
    void disconnect() override;
    void update_timeout(std::chrono::seconds timeout) override;
    std::chrono::seconds timeout() const override { return _timeout; }
    QString port() const override { return _port; }
    bool port_present() const override { return !_tracker.unplugged; }
    std::optional<ConsoleLine> read_line(tw::Seconds timeout) override;
    smp::RawResponse request_once(const smp::Request& request, std::optional<tw::Seconds> timeout = {}) override;
    void image_upload(const QByteArray& image, int image_number, const OffsetCallback& on_offset,
                      tw::Seconds first_chunk_timeout) override;
    void file_upload(const QByteArray& data, const QString& device_path, tw::Seconds chunk_timeout,
                     const OffsetCallback& on_offset) override;

protected:
    bool has_serial_shell() const override { return _open; }
    QString serial_shell_response(const QString& cmd, tw::Seconds timeout) override;
    bool serial_shell_expect(const QString& cmd, const QString& expected, tw::Seconds timeout) override;

private:
    void _require_open() const;
    void _require_present() const;  // PortGone once the tracker is unplugged
    void _upload(const QByteArray& data, const OffsetCallback& on_offset, const QString& file_path);

    FakeTracker& _tracker;
    QString _port;
    bool _open = false;
    std::chrono::seconds _timeout = DEFAULT_TIMEOUT;
};
