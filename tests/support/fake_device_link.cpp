/*
 * Plays the tracker end of the device protocol in memory, so session code can connect, query,
 * upload, reset and use the shell against plain fields. A link made by link_factory() checks its
 * own state, then hands the call to the tracker, which notes it in the traffic log and answers
 * from its settings. An uploaded image moves through shared state in a fixed order: upload, an
 * image state write naming its hash, then a reset that puts it into slot 0. The last UART mask
 * decides whose image list is shown and replaced. _mutex guards the recorded state because a
 * worker thread drives the links while the test looks on, and test hooks run with it released.
 * Delays are measured on tw::clock().
 */
#include "support/fake_device_link.h"

#include "device/defaults.h"
#include "device/uart_switch/ftdi_backend.h"
#include "smp/client.h"
#include "smp/mcuboot_image.h"
#include "support/clock.h"

#include <QCborArray>

namespace {
// Command number 0 occurs in four of these groups, so _answer has to compare group and command
// together.
constexpr quint16 GROUP_OS = 0, GROUP_IMAGE = 1, GROUP_STAT = 2, GROUP_SHELL = 9;
constexpr quint8 OS_ECHO = 0, OS_RESET = 5, IMAGE_STATE = 0, STAT_READ = 0, SHELL_EXEC = 0;

const QByteArray RUNNING_HASH = QByteArray::fromHex("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90");

// The payload must be encoded before the map is moved into the response, as the move may leave the
// map empty.
smp::RawResponse with_map(QCborMap map) {
    smp::RawResponse response;
    response.payload = map.toCborValue().toCbor();  // as it came over the wire
    response.map = std::move(map);
    return response;
}

// A refusal is a normal response whose map carries "rc"; nothing is thrown, so the caller has to
// look at the code.
smp::RawResponse error_rc(int rc) { return with_map(QCborMap{{QStringLiteral("rc"), rc}}); }

QCborMap image_entry(const smp::ImageSlotState& s) {
    QCborMap entry{{QStringLiteral("slot"), s.slot},       {QStringLiteral("version"), s.version},
                   {QStringLiteral("hash"), s.hash},       {QStringLiteral("bootable"), s.bootable},
                   {QStringLiteral("pending"), s.pending}, {QStringLiteral("confirmed"), s.confirmed},
                   {QStringLiteral("active"), s.active},   {QStringLiteral("permanent"), s.permanent}};
    // The key is left out entirely when the slot has no image number, rather than sent as zero.
    if (s.image) entry.insert(QStringLiteral("image"), *s.image);
    return entry;
}

// As the tracker reports an image's version: "1.2.3", or "1.2.3.45" with a build number.
QString version_text(const smp::ImageVersion& v, bool always_build) {
    return v.build || always_build ? QStringLiteral("%1.%2").arg(v.to_string()).arg(v.build) : v.to_string();
}
}  // namespace

// The FT-X of a fake tracker: a mask set is the tracker's UART switching.
class FakeFtx final : public FtdiDevice {
public:
    FakeFtx(FakeTracker& tracker, QString serial) : _tracker(tracker), _serial(std::move(serial)) {}
    bool has_cbus_gpio() const override { return true; }
    // The mode argument is ignored; the mask alone reaches the tracker, under the serial number
    // this device was opened with.
    void set_bitmode(quint8 mask, quint8) override { _tracker.set_uart_mask(_serial, mask); }
    // Closing leaves the last mask in force, so the selected side stays selected until another
    // mask is set.
    void close() override {}

private:
    // Held by reference, so the tracker has to outlive the devices, backends and links made from
    // it.
    FakeTracker& _tracker;
    QString _serial;
};

class FakeFtdi final : public FtdiBackend {
public:
    explicit FakeFtdi(FakeTracker& tracker) : _tracker(tracker) {}
    // Any serial number opens, even one that is not among the listed ports.
    std::unique_ptr<FtdiDevice> open(const QString& serial, int) override {
        return std::make_unique<FakeFtx>(_tracker, serial);
    }

private:
    FakeTracker& _tracker;
};

FakeTracker::FakeTracker() {
    ports = {SerialPortEntry{.device = PORT,
                             .vid = TRAILWREN_VID,
                             .pid = TRAILWREN_PID,
                             .serial_number = SERIAL,
                             .virtual_control = QString()}};
    // Version and hash differ from those of the nRF9151 image below, so a test can tell from the
    // answer which side replied.
    ble_images = {smp::ImageSlotState{.image = 0,
                                      .slot = 0,
                                      .version = QStringLiteral("0.5.0"),
                                      .hash = QByteArray(32, '\xb1'),
                                      .bootable = true,
                                      .pending = false,
                                      .confirmed = true,
                                      .active = true,
                                      .permanent = false}};
    images = {smp::ImageSlotState{.image = 0,
                                  .slot = 0,
                                  .version = QStringLiteral("1.0.0"),
                                  .hash = RUNNING_HASH,
                                  .bootable = true,
                                  .pending = false,
                                  .confirmed = true,
                                  .active = true,
                                  .permanent = false}};
    capabilities = default_capabilities();
    // Outputs are stored raw, line breaks included. The SMP shell returns them like this, while
    // serial_shell_response trims them.
    shell = {
        {QStringLiteral("modem version"), QStringLiteral("\r\nnrf9151-ntn_1.0.1\r\n")},
        {QStringLiteral("network version"), QStringLiteral("\r\n0123abcd,7\r\n")},
        {QStringLiteral("modem update /ext/mfw.cbor"), QStringLiteral("Programmed successfully")},
        {QStringLiteral("modem delta /ext/delta.bin"), QStringLiteral("Programmed successfully")},
        {QStringLiteral("network info /ext/ni.bin"), QStringLiteral("Programmed successfully")},
    };
}

UserFwFeatures::CapabilityFields FakeTracker::default_capabilities() {
    // The major, minor and patch values 1, 0, 1 match the 1.0.1 in the default "modem version"
    // output, so a change to one calls for a change to the other.
    return {{QStringLiteral("modem_version"), 1},        {QStringLiteral("modem_delta_update"), 1},
            {QStringLiteral("program_network_info"), 1}, {QStringLiteral("configuration"), 1},
            {QStringLiteral("modem_firmware_major"), 1}, {QStringLiteral("modem_firmware_minor"), 0},
            {QStringLiteral("modem_firmware_patch"), 1}};
}

TrackerSession::LinkFactory FakeTracker::link_factory() {
    // The factory captures this tracker, and each call makes a separate link that starts closed.
    return [this](const QString& port) { return std::make_unique<FakeDeviceLink>(*this, port); };
}

FTDIUartHelper::Seams FakeTracker::uart_seams() {
    // The system is fixed to Linux whatever host runs the tests.
    return FTDIUartHelper::Seams{.system = FTDIUartHelper::System::Linux,
                                 .ftdi = std::make_shared<FakeFtdi>(*this),
                                 .d2xx_library = QString(),
                                 .list_ports =
                                     [this] {
                                         QMutexLocker lock(&_mutex);
                                         // With port_away_s at 2 and a switch at time 10, the list
                                         // is empty before 12 and complete again from exactly 12.
                                         if (tw::clock().now() < _ports_back_at) return QList<SerialPortEntry>{};
                                         return ports;
                                     },
                                 .list_virtual_ports = {}};
}

void FakeTracker::print_from_now(const QList<std::pair<double, QString>>& lines) {
    QMutexLocker lock(&_mutex);
    const tw::Seconds now = tw::clock().now();
    // Lines go to the end of the queue and readers look only at its front, so times should not run
    // backwards: a line due at 5 added behind one due at 10 waits for that one.
    for (const auto& [after, line] : lines) _console.append({now + tw::Seconds(after), line});
}

void FakeTracker::set_uart_mask(const QString& serial, quint8 mask) {
    QMutexLocker lock(&_mutex);
    // The mask is padded to two hex digits, so 5 is recorded as "0x05".
    _uart_switches << QStringLiteral("%1 0x%2").arg(serial).arg(mask, 2, 16, QLatin1Char('0'));
    // Only the exact mask for CBUS 1 selects the BLE side; any other value goes back to the
    // nRF9151 list.
    _on_ble = mask == FTDIUartHelper::cbus_mask(1);
    _ports_back_at = tw::clock().now() + tw::Seconds(port_away_s);
}

// Returned by value under the lock, as in the getters below, so the caller holds a snapshot that
// the worker thread no longer changes.
QStringList FakeTracker::uart_switches() const {
    QMutexLocker lock(&_mutex);
    return _uart_switches;
}

QStringList FakeTracker::shell_commands() const {
    QMutexLocker lock(&_mutex);
    return _shell_commands;
}
QStringList FakeTracker::opened_ports() const {
    QMutexLocker lock(&_mutex);
    return _opened_ports;
}
QHash<QString, QByteArray> FakeTracker::files() const {
    QMutexLocker lock(&_mutex);
    return _files;
}
int FakeTracker::resets() const {
    QMutexLocker lock(&_mutex);
    return _resets;
}
// Falls back to zero once the connected links have been disconnected or destroyed, which lets a
// test notice one left open.
int FakeTracker::open_links() const {
    QMutexLocker lock(&_mutex);
    return _open_links;
}
QStringList FakeTracker::traffic() const {
    QMutexLocker lock(&_mutex);
    return _traffic;
}
// Takes no lock itself: callers already hold _mutex, which is not recursive, so locking here would
// deadlock. A reset at time 3 logs "@3 sent 0/5" and then "@3 reset".
void FakeTracker::_note(const QString& event) {
    _traffic << QStringLiteral("@%1 %2").arg(tw::clock().now().count()).arg(event);
}
int FakeTracker::last_timeout() const {
    QMutexLocker lock(&_mutex);
    return _last_timeout;
}

// Shared by the SMP shell and the serial shell, so both use up the same failure counters and land
// in the same command record.
QString FakeTracker::_shell_answer(const QString& cmd) {
    std::function<void(const QString&)> hook;
    {
        QMutexLocker lock(&_mutex);
        // Recorded before any failure is applied, so commands that get an empty answer are listed
        // too.
        _shell_commands << cmd;
        hook = on_shell_command;
    }
    // Runs on a copy with the mutex released, so the hook may call print_from_now() or a getter,
    // which lock it themselves.
    if (hook) hook(cmd);
    QMutexLocker lock(&_mutex);
    // Matched by prefix, so the file named in the command does not matter.
    const bool update_command = cmd.startsWith(QLatin1String("modem update")) ||
                                cmd.startsWith(QLatin1String("modem delta")) ||
                                cmd.startsWith(QLatin1String("network info"));
    // Checked before not_ready, so a command failed here does not use up one of its not_ready
    // asks.
    if (update_command && failing_update_commands > 0) {
        --failing_update_commands;
        return QString();
    }
    // The reference counts down in place: with 2 stored, the first two asks get an empty answer
    // and the third gets the shell text.
    if (int& left = not_ready[cmd]; left > 0) {
        --left;
        return QString();
    }
    return shell.value(cmd);
}

// Handles one SMP request. The branches take the lock separately because the shell branch calls
// _shell_answer, which locks it again.
smp::RawResponse FakeTracker::_answer(const smp::Request& request) {
    {
        QMutexLocker lock(&_mutex);
        _note(QStringLiteral("sent %1/%2").arg(request.group).arg(request.command));
    }
    // Thrown after the request was noted, so unanswered requests still show in the traffic. The
    // virtual clock does not move.
    if (silent_groups.contains(request.group)) throw smp::SmpTimeout("no response within the timeout");
    const QCborMap& body = request.body;
    if (request.group == GROUP_OS && request.command == OS_ECHO) {
        const QString d = body.value(QStringLiteral("d")).toString();
        return with_map(QCborMap{{QStringLiteral("r"), echo_reply.value_or(d)}});
    }
    if (request.group == GROUP_OS && request.command == OS_RESET) {
        QMutexLocker lock(&_mutex);
        ++_resets;
        _note(QStringLiteral("reset"));
        const tw::Seconds now = tw::clock().now();
        // Lines still waiting from before the reset are dropped. A boot line set for 2 seconds,
        // with a reset at 10, is due at 12.
        _console.clear();
        for (const auto& [after, line] : boot_console) _console.append({now + tw::Seconds(after), line});
        // When swap_fails blocks the swap, the upload stays stored and confirmed, so it is still
        // listed as pending and boots at a later reset once the flag is cleared.
        if (_uploaded_confirmed && !_uploaded_image.isEmpty() && !swap_fails) {
            // The confirmed upload boots: it becomes slot 0.
            const smp::McubootImage image = smp::McubootImage::from_bytes(_uploaded_image);
            // Replaces the whole list of the side selected at reset time; the previous image is
            // not kept in another slot.
            _side_images() = {smp::ImageSlotState{.image = 0,
                                                  .slot = 0,
                                                  .version = version_text(image.version(), always_report_build),
                                                  .hash = image.sha256(),
                                                  .bootable = true,
                                                  .pending = false,
                                                  .confirmed = true,
                                                  .active = true,
                                                  .permanent = false}};
            // Forgetting the upload removes the slot 1 entry and keeps the next reset from
            // swapping again.
            _uploaded_image.clear();
            _uploaded_confirmed = false;
        }
        return with_map(QCborMap{});
    }
    if (request.group == GROUP_IMAGE && request.command == IMAGE_STATE) {
        QMutexLocker lock(&_mutex);
        if (request.op == smp::Op::Write) {
            const QByteArray hash = body.value(QStringLiteral("hash")).toByteArray();
            // The hash must be that of the finished upload. The stored bytes are parsed here, not
            // when they arrive.
            if (_uploaded_image.isEmpty() || smp::McubootImage::from_bytes(_uploaded_image).sha256() != hash)
                return error_rc(3);
            _uploaded_confirmed = true;
        }
        // A successful write falls through to here, so its answer is the full list with the upload
        // already pending.
        QCborArray list;
        for (const smp::ImageSlotState& s : _side_images()) list.append(image_entry(s));
        if (!_uploaded_image.isEmpty()) {
            // A finished upload is listed in slot 1, pending once marked.
            const smp::McubootImage image = smp::McubootImage::from_bytes(_uploaded_image);
            list.append(image_entry(smp::ImageSlotState{.image = 0,
                                                        .slot = 1,
                                                        .version = version_text(image.version(), always_report_build),
                                                        .hash = image.sha256(),
                                                        .bootable = true,
                                                        .pending = _uploaded_confirmed,
                                                        .confirmed = false,
                                                        .active = false,
                                                        .permanent = false}));
        }
        return with_map(QCborMap{{QStringLiteral("images"), list}});
    }
    if (request.group == GROUP_STAT && request.command == STAT_READ) {
        QMutexLocker lock(&_mutex);
        const QString name = body.value(QStringLiteral("name")).toString();
        // An unknown group name and absent capabilities get the same error code.
        if (name != QLatin1String("qvl_capabilities") || !capabilities) return error_rc(missing_group_rc);
        QCborMap fields;
        for (const auto& [key, value] : *capabilities) fields.insert(key, value);
        return with_map(QCborMap{{QStringLiteral("name"), name}, {QStringLiteral("fields"), fields}});
    }
    if (request.group == GROUP_SHELL && request.command == SHELL_EXEC) {
        // Refused before the command is recorded, so it neither appears in shell_commands() nor
        // uses up a failure counter.
        if (!smp_shell) return error_rc(8);
        const QCborArray argv = body.value(QStringLiteral("argv")).toArray();
        // The whole command line is expected in the first argv element; further elements are
        // ignored.
        const QString output = _shell_answer(argv.isEmpty() ? QString() : argv.first().toString());
        // "ret" is 0 even for a failed command, so a failure shows only in the output text.
        return with_map(QCborMap{{QStringLiteral("o"), output}, {QStringLiteral("ret"), 0}});
    }
    return error_rc(8);
}

void FakeTracker::_upload(const QByteArray& data, const DeviceLink::OffsetCallback& on_offset,
                          const QString& file_path) {
    // Decided under the lock but acted on after it is released, because the hook may call back
    // into the tracker.
    bool fail = false;
    {
        QMutexLocker lock(&_mutex);
        _note(QStringLiteral("sent upload"));
        if (failing_uploads > 0) {
            --failing_uploads;
            fail = true;
        }
    }
    if (fail) {
        // Refused at the first chunk, as a device whose flash will not take the upload.
        if (on_upload_failure) on_upload_failure();
        // Leaves before anything is stored, so an earlier finished upload survives the refused
        // attempt.
        throw smp::SmpErrorResponse(smp::ErrorInfo{.v2 = false, .rc = 1, .rsn = {}, .group = {}});
    }
    for (qint64 offset = 0; offset < data.size();) {
        // With chunks of 512, 1200 bytes report 512, 1024 and 1200. Empty data reports nothing,
        // and chunk_size must be above zero for the loop to end.
        offset = qMin<qint64>(offset + chunk_size, data.size());
        // Called before the unplugged check, so a hook that sets unplugged stops the upload at
        // this offset before the caller hears of it.
        if (on_upload_offset) on_upload_offset(offset);
        if (unplugged) throw smp::SmpPortError("The device went away (port closed or unplugged)");
        if (on_offset) on_offset(offset);
    }
    // Data is stored only after the last chunk, so an interrupted upload leaves the previous
    // contents as they were.
    QMutexLocker lock(&_mutex);
    // image_upload passes an empty path, which marks the data as firmware; file_upload passes the
    // device path.
    if (file_path.isEmpty()) {
        _uploaded_image = data;
        // A new upload has to be confirmed again, even if it replaces one that already was.
        _uploaded_confirmed = false;
    } else {
        _files.insert(file_path, data);
    }
}

// ---- FakeDeviceLink ---------------------------------------------------------------------------

FakeDeviceLink::~FakeDeviceLink() {
    // Keeps the tracker's count of open links right when a link is dropped without a disconnect.
    if (_open) disconnect();
}

void FakeDeviceLink::connect() {
    QMutexLocker lock(&_tracker._mutex);
    if (_tracker.unplugged)
        throw PortGone(_port, smp::SmpPortError(QStringLiteral("cannot open %1").arg(_port).toStdString()));
    if (_tracker.gone) throw smp::SmpPortError(QStringLiteral("cannot open %1").arg(_port).toStdString());
    // Reached only when the tracker is neither unplugged nor gone, so those failures do not use up
    // the counter.
    if (_tracker.failing_connects > 0) {
        --_tracker.failing_connects;
        throw smp::SmpPortError(QStringLiteral("cannot open %1").arg(_port).toStdString());
    }
    // Connecting an open link again does not count it twice, though the port is still recorded
    // again below.
    if (!_open) ++_tracker._open_links;
    _open = true;
    // Opening a port throws away what the device printed while it was closed.
    const tw::Seconds now = tw::clock().now();
    while (!_tracker._console.isEmpty() && _tracker._console.first().first < now) _tracker._console.removeFirst();
    _tracker._opened_ports << _port;
}

void FakeDeviceLink::disconnect() {
    QMutexLocker lock(&_tracker._mutex);
    if (_open) --_tracker._open_links;
    _open = false;
}

// Applies the timeout by reopening the port, so it also adds to opened_ports(), drops overdue
// console lines and opens a link that was closed. If connect() throws, the new timeout is kept but
// the link stays closed.
void FakeDeviceLink::update_timeout(std::chrono::seconds timeout) {
    _timeout = timeout;
    {
        // The lock ends with this block because disconnect() and connect() take it themselves.
        QMutexLocker lock(&_tracker._mutex);
        _tracker._last_timeout = int(timeout.count());
    }
    disconnect();
    connect();
}

void FakeDeviceLink::_require_present() const {
    if (_tracker.unplugged) throw PortGone(_port, smp::SmpPortError("The device went away (port closed or unplugged)"));
}

void FakeDeviceLink::_require_open() const {
    // Checked first, so an unplugged tracker gives PortGone even on a closed link, while the other
    // cases give a plain port error.
    _require_present();
    if (!_open || _tracker.gone) throw smp::SmpPortError("the port is not open");
}

// Waits in virtual time for the front line of the queue. At time 10 with a timeout of 5, a line
// due at 12 is returned after a sleep of 2; one due at 16 stays queued, and the call sleeps 5 and
// returns nothing.
std::optional<ConsoleLine> FakeDeviceLink::read_line(tw::Seconds timeout) {
    _require_open();
    tw::Clock& clock = tw::clock();
    const tw::Seconds now = clock.now();
    std::optional<std::pair<tw::Seconds, QString>> next;
    {
        QMutexLocker lock(&_tracker._mutex);
        if (!_tracker._console.isEmpty() && _tracker._console.first().first <= now + timeout)
            next = _tracker._console.takeFirst();
    }
    if (!next) {
        clock.sleep(timeout);
        return std::nullopt;
    }
    // Sleeps without the mutex, so other threads can use the tracker meanwhile. A line already due
    // is returned at once.
    if (next->first > now) clock.sleep(next->first - now);
    QMutexLocker lock(&_tracker._mutex);
    // Noted after the sleep, so the log shows the time the line was printed, not the time the read
    // began.
    _tracker._note(QStringLiteral("printed %1").arg(next->second));
    return ConsoleLine{.text = next->second};
}

// The timeout is ignored: an answer or a failure comes back immediately.
smp::RawResponse FakeDeviceLink::request_once(const smp::Request& request, std::optional<tw::Seconds>) {
    _require_open();
    return _tracker._answer(request);
}

void FakeDeviceLink::image_upload(const QByteArray& image, int, const OffsetCallback& on_offset, tw::Seconds) {
    _require_open();
    // The image number is dropped; the tracker keeps one upload, whichever side is selected.
    _upload(image, on_offset, QString());
}

void FakeDeviceLink::file_upload(const QByteArray& data, const QString& device_path, tw::Seconds,
                                 const OffsetCallback& on_offset) {
    _require_open();
    _upload(data, on_offset, device_path);
}

// The tracker does not know which port a link uses, so its plain error is turned into PortGone
// here, where the port name is known. A PortGone passes through unwrapped.
void FakeDeviceLink::_upload(const QByteArray& data, const OffsetCallback& on_offset, const QString& file_path) {
    try {
        _tracker._upload(data, on_offset, file_path);
    } catch (const PortGone&) {
        throw;
    } catch (const std::exception& e) {
        if (_tracker.unplugged) throw PortGone(_port, e);  // unplugged during the upload
        throw;
    }
}

QString FakeDeviceLink::serial_shell_response(const QString& cmd, tw::Seconds) {
    // Requires presence only; whether the link is open is what has_serial_shell() reports.
    _require_present();
    {
        QMutexLocker lock(&_tracker._mutex);
        _tracker._note(QStringLiteral("sent shell %1").arg(cmd));
    }
    // Trimming turns "\r\n0123abcd,7\r\n" into "0123abcd,7".
    return _tracker._shell_answer(cmd).trimmed();
}

bool FakeDeviceLink::serial_shell_expect(const QString& cmd, const QString& expected, tw::Seconds) {
    _require_present();
    {
        QMutexLocker lock(&_tracker._mutex);
        _tracker._note(QStringLiteral("sent shell %1").arg(cmd));
    }
    // A substring match on the untrimmed output, so the expected text may be just part of it. A
    // mismatch returns false at once instead of waiting out the timeout.
    return _tracker._shell_answer(cmd).contains(expected);
}
