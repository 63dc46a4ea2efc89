/*
 * Drives FTDIUartHelper over its three switching routes: the FtdiBackend interface on Linux and
 * macOS, the D2XX library on Windows, and a local socket when the serial number belongs to a
 * simulated tracker. make() builds a helper around the fakes held by the test object, and the
 * fakes record opens, sets, closes and sleeps in order, so that most checks compare whole lists
 * rather than single outcomes. Failures and port scans are scripted into those same members, which
 * has to happen before the call that should meet them. The simulated route has a real socket
 * server on its own thread, and its result may be read only after that thread has ended.
 */
#include "device/uart_switch/ft_x_eeprom.h"
#include "device/uart_switch/ftdi_backend.h"
#include "device/uart_switch/ftdi_uart_helper.h"
#include "fake_d2xx/fake_d2xx_control.h"
#include "support/clock.h"
#include "support/error_of.h"
#include "support/log_capture.h"
#include "support/logging.h"
#include "support/test_clocks.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <functional>
#include <stdexcept>

using System = FTDIUartHelper::System;

// Records what the switch does to the USB library; each step can be scripted to fail.
struct FakeFtdi {
    // One log for the backend and all its devices, so the order of steps can be checked across
    // several opens as well.
    QStringList events;
    // An empty text lets the step succeed. Any other text is thrown as std::runtime_error, after
    // the attempt has been logged. The same holds for set_error and close_error.
    QString open_error;
    bool has_cbus = true;
    QString set_error;
    QString close_error;
    // Counts successful opens only: a scripted open error throws before the increment, although
    // its event is already in the log.
    int opened = 0;
};

// Holds a reference to the shared script, not a copy, so a test can make a later set or close fail
// on a device that the helper already has open.
class FakeFtdiDevice final : public FtdiDevice {
public:
    explicit FakeFtdiDevice(FakeFtdi& fake) : _fake(fake) {}
    bool has_cbus_gpio() const override { return _fake.has_cbus; }
    void set_bitmode(quint8 mask, quint8 mode) override {
        // Logged before the throw, so a failed set shows up too. Both numbers are padded to two
        // hex digits: mask 102 and mode 32 give "set 0x66 0x20".
        _fake.events
            << QStringLiteral("set 0x%1 0x%2").arg(mask, 2, 16, QLatin1Char('0')).arg(mode, 2, 16, QLatin1Char('0'));
        if (!_fake.set_error.isEmpty()) throw std::runtime_error(_fake.set_error.toStdString());
    }
    void close() override {
        _fake.events << QStringLiteral("close");
        if (!_fake.close_error.isEmpty()) throw std::runtime_error(_fake.close_error.toStdString());
    }

private:
    FakeFtdi& _fake;
};

class FakeFtdiBackend final : public FtdiBackend {
public:
    explicit FakeFtdiBackend(FakeFtdi& fake) : _fake(fake) {}
    std::unique_ptr<FtdiDevice> open(const QString& serial_number, int usb_interface) override {
        _fake.events << QStringLiteral("open %1 %2").arg(serial_number).arg(usb_interface);
        if (!_fake.open_error.isEmpty()) throw std::runtime_error(_fake.open_error.toStdString());
        ++_fake.opened;
        return std::make_unique<FakeFtdiDevice>(_fake);
    }

private:
    FakeFtdi& _fake;
};

// A simulator's UART switch endpoint, answering one request on its own thread.
class SwitchEndpoint {
public:
    // Returns only after the thread has tried to listen, since _ready is released right after
    // listen(). Without that wait a helper could connect before the socket exists. A failed listen
    // releases it as well, so the constructor does not hang. An empty answer means that the
    // request is read and nothing is written back.
    explicit SwitchEndpoint(QByteArray answer) {
        _path = _dir.filePath(QStringLiteral("TW000009.ctl"));
        // Server and socket are created and used on this thread, which runs no event loop; the
        // blocking waitFor calls do that work. Each wait is limited to 10 seconds, so the thread
        // ends even if no helper connects.
        _thread.reset(QThread::create([this, answer] {
            QLocalServer server;
            const bool listening = server.listen(_path);
            _ready.release();
            if (!listening || !server.waitForNewConnection(10000)) return;
            QLocalSocket* socket = server.nextPendingConnection();
            // The request may have arrived together with the connection. Waiting for new data
            // would then sit out the whole timeout.
            if (socket->bytesAvailable() == 0) socket->waitForReadyRead(10000);
            _received = socket->read(1);
            if (!answer.isEmpty()) {
                socket->write(answer);
                // With no event loop to flush the socket, the answer has to be pushed out here.
                socket->waitForBytesWritten(10000);
            }
            // Lets the client hang up first, so that the socket is not torn down under an answer
            // still being read. In the silent case this keeps the connection open without a reply.
            if (socket->state() == QLocalSocket::ConnectedState) socket->waitForDisconnected(10000);
        }));
        _thread->start();
        _ready.acquire();
    }
    // The thread uses _path, _ready and _received, so it must have ended before the members are
    // destroyed.
    ~SwitchEndpoint() { _thread->wait(); }
    QString path() const { return _path; }
    // Joining the thread first is what makes _received readable without a lock. The call blocks
    // until the client has disconnected or the waits have run out; on a finished thread it returns
    // at once.
    QByteArray received() {
        _thread->wait();
        return _received;
    }

private:
    QTemporaryDir _dir;
    QString _path;
    QSemaphore _ready;
    QByteArray _received;
    std::unique_ptr<QThread> _thread;
};

class TestFtdiUartHelper : public QObject {
    Q_OBJECT

    FakeFtdi _ftdi;
    FakeD2xx _d2xx;
    tw::VirtualClock _clock;
    LogCapture _log;
    QList<QList<SerialPortEntry>> _port_scans;  // successive enumerations; the last one repeats
    // Calls of list_ports so far, and so also the index of the next scan to hand out.
    int _enumerations = 0;

    // Builds a helper on the shared fakes. The port lambda captures this and the backend refers to
    // _ftdi, so the helper must not outlive the test object. Sleeps are not a seam: they reach
    // _clock through the global clock set in initTestCase().
    std::unique_ptr<FTDIUartHelper> make(System system) {
        FTDIUartHelper::Seams seams;
        seams.system = system;
        seams.ftdi = std::make_shared<FakeFtdiBackend>(_ftdi);
        seams.d2xx_library = FakeD2xx::path();
        seams.list_ports = [this] {
            // With three scans, calls 0, 1 and 2 take entries 0, 1 and 2, and later calls take
            // entry 2 again. With no scans the index is -1, which yields an empty list.
            const int index = qMin(_enumerations++, int(_port_scans.size()) - 1);
            return index < 0 ? QList<SerialPortEntry>{} : _port_scans[index];
        };
        return std::make_unique<FTDIUartHelper>(seams);
    }

    // Entries differ only in name, serial number and control path. A control path names the socket
    // of a simulated tracker's switch; real ports leave it empty.
    static SerialPortEntry port(const QString& device, const QString& serial, const QString& control = {}) {
        return SerialPortEntry{device, quint16(1027), quint16(24597), serial, control};
    }

    QStringList debug_lines() const {
        QStringList lines;
        for (const QString& line : _log.lines())
            if (line.startsWith(QLatin1String("DEBUG:FTDIUartHelper:"))) lines << line.mid(21);
        // The prefix is 21 characters long, so mid(21) leaves the bare message. Prefix and number
        // have to change together.
        return lines;
    }

private slots:
    // The clock is global to the process. cleanupTestCase() takes it out again so that no pointer
    // to this object's member is left behind.
    void initTestCase() { tw::set_clock(&_clock); }
    void cleanupTestCase() { tw::set_clock(nullptr); }
    // Qt Test calls this before each test function and each data row, so no scripted error, scan
    // or recorded call reaches the next one.
    void init() {
        _ftdi = FakeFtdi{};
        _d2xx.reset();
        _clock.clear();
        _log.clear();
        _port_scans.clear();
        _enumerations = 0;
    }

    void mask_follows_uart_on_every_system_data() {
        QTest::addColumn<System>("system");
        QTest::addColumn<int>("uart");
        QTest::addColumn<QString>("mask");
        for (const auto& [name, system] : {std::pair{"linux", System::Linux}, std::pair{"macos", System::MacOS},
                                           std::pair{"windows", System::Windows}}) {
            QTest::addRow("%s nRF9151", name) << system << 0 << "60";
            QTest::addRow("%s BLE", name) << system << 1 << "66";
        }
    }
    void mask_follows_uart_on_every_system() {
        QFETCH(System, system);
        QFETCH(int, uart);
        QFETCH(QString, mask);
        _d2xx.set_devices("TW000001");
        auto helper = make(system);
        helper->switch_uart(QStringLiteral("TW000001"), uart);
        // Windows must go through D2XX and leave the backend untouched; the other two systems must
        // go through the backend. The D2XX log writes the mask in upper case, the backend log in
        // lower case, hence toUpper().
        if (system == System::Windows) {
            QCOMPARE(_d2xx.calls().filter(QStringLiteral("FT_SetBitMode")),
                     QStringList{QStringLiteral("FT_SetBitMode(0, 0x%1, 0x20)").arg(mask.toUpper())});
            // Comparing the whole list proves that the settle time is the only pause: 0.1 s here,
            // 0.12 s on the other systems.
            QCOMPARE(_clock.sleeps(), QList<double>{0.1});
            QVERIFY(_ftdi.events.isEmpty());
        } else {
            // Filtering for "set" drops the open and close events, which differ between Linux and
            // macOS.
            QCOMPARE(_ftdi.events.filter(QStringLiteral("set")),
                     QStringList{QStringLiteral("set 0x%1 0x20").arg(mask)});
            QCOMPARE(_clock.sleeps(), QList<double>{0.12});
        }
    }

    void linux_opens_sets_and_closes_each_switch() {
        auto helper = make(System::Linux);
        helper->switch_uart(QStringLiteral("TW000001"), 1);
        helper->switch_uart(QStringLiteral("TW000001"), 0);
        // The number after the serial is the USB interface and stays 1 for both UARTs; only the
        // mask tells them apart, 0x66 for UART 1 and 0x60 for UART 0. Each set is followed by a
        // close before the next open.
        QCOMPARE(_ftdi.events, (QStringList{"open TW000001 1", "set 0x66 0x20", "close", "open TW000001 1",
                                            "set 0x60 0x20", "close"}));
        QCOMPARE(debug_lines().mid(0, 2), (QStringList{"Opening FTDI to toggle CBUS: ftdi://::TW000001/1",
                                                       "Setting CBUS bitmode: 0x66 (option=1)"}));
        helper->close();  // nothing is held between switches
        QCOMPARE(_ftdi.events.size(), 6);
    }

    void linux_failures_data() {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("events");
        // The serial number is checked before the backend is asked for anything, so no event is
        // expected.
        QTest::newRow("no serial") << ""
                                   << ""
                                   << "FTDI serial number required to toggle CBUS" << QStringList{};
        QTest::newRow("not found") << "TW000001"
                                   << "open"
                                   << "device not found" << QStringList{"open TW000001 1"};
        // The device must be open before its CBUS lines can be queried, so this failure still has
        // to close it, without a set in between.
        QTest::newRow("no CBUS") << "TW000001"
                                 << "cbus"
                                 << "FTDI device does not expose CBUS lines" << QStringList{"open TW000001 1", "close"};
        QTest::newRow("set fails") << "TW000001"
                                   << "set"
                                   << "USB transfer failed" << QStringList{"open TW000001 1", "set 0x66 0x20", "close"};
        // When both steps fail the caller gets the error of the set, which is the cause; the error
        // of the close goes to the debug log only.
        QTest::newRow("set and close fail")
            << "TW000001"
            << "set+close"
            << "USB transfer failed" << QStringList{"open TW000001 1", "set 0x66 0x20", "close"};
        // The mask has already been set when the close fails, so the caller sees a successful
        // switch.
        QTest::newRow("close fails after success")
            << "TW000001"
            << "close"
            << "<no error>" << QStringList{"open TW000001 1", "set 0x66 0x20", "close"};
    }
    void linux_failures() {
        QFETCH(QString, serial);
        QFETCH(QString, script);
        QFETCH(QString, error);
        QFETCH(QStringList, events);
        if (script == "open") _ftdi.open_error = "device not found";
        if (script == "cbus") _ftdi.has_cbus = false;
        // The script words combine: "set+close" starts with "set" and ends with "close", so both
        // errors are armed, while "close" alone arms just the second.
        if (script.startsWith("set")) _ftdi.set_error = "USB transfer failed";
        if (script.endsWith("close")) _ftdi.close_error = "USB gone";
        auto helper = make(System::Linux);
        // error_of gives the text of the exception, or "<no error>" when the call returns
        // normally.
        QCOMPARE(error_of([&] { helper->switch_uart(serial, 1); }), error);
        QCOMPARE(_ftdi.events, events);
        // Checks both directions: the line appears when the close was scripted to fail and is
        // absent otherwise.
        QCOMPARE(debug_lines().contains(QStringLiteral("ftdi.close() during toggle: 'USB gone'")),
                 script.endsWith("close"));
    }

    void macos_keeps_one_handle_and_resets_on_close() {
        auto helper = make(System::MacOS);
        helper->switch_uart(QStringLiteral("TW000001"), 1);
        helper->switch_uart(QStringLiteral("TW000002"), 0);  // the held handle serves any serial number
        QCOMPARE(_ftdi.events, (QStringList{"open TW000001 1", "set 0x66 0x20", "set 0x60 0x20"}));
        QCOMPARE(debug_lines().first(), QStringLiteral("Opening persistent FTDI handle: ftdi://::TW000001/1"));

        // Drops the settle times of the two switches, so that only the pause made by close() is
        // left to compare.
        _clock.clear();
        helper->close();
        helper->close();
        // Closing sets the mask back to 0x60, pauses 0.05 s and closes the handle. The second
        // close() must add nothing, so these two events and the single pause are all there is.
        QCOMPARE(_ftdi.events.mid(3), (QStringList{"set 0x60 0x20", "close"}));
        QCOMPARE(_clock.sleeps(), QList<double>{0.05});

        // After the close a switch has to open a new handle, which takes the count from 1 to 2.
        helper->switch_uart(QStringLiteral("TW000001"), 1);
        QCOMPARE(_ftdi.opened, 2);
    }

    void macos_failures_hold_no_handle_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("open fails") << "open"
                                    << "device not found" << QStringList{"open TW000001 1"};
        QTest::newRow("no CBUS") << "cbus"
                                 << "FTDI device does not expose CBUS lines" << QStringList{"open TW000001 1", "close"};
    }
    void macos_failures_hold_no_handle() {
        QFETCH(QString, script);
        QFETCH(QString, error);
        QFETCH(QStringList, events);
        if (script == "open") _ftdi.open_error = "device not found";
        if (script == "cbus") _ftdi.has_cbus = false;
        auto helper = make(System::MacOS);
        QCOMPARE(error_of([&] { helper->switch_uart(QStringLiteral("TW000001"), 1); }), error);
        QCOMPARE(_ftdi.events, events);
        // Clears the script and the events together. Had the failed attempt left a handle behind,
        // the next switch would begin with a set and the first event would not be an open.
        _ftdi = FakeFtdi{};
        helper->switch_uart(QStringLiteral("TW000001"), 1);
        QCOMPARE(_ftdi.events.first(), QStringLiteral("open TW000001 1"));
        // A handle is held by now, yet an empty serial number is still refused.
        QCOMPARE(error_of([&] { helper->switch_uart(QString(), 1); }),
                 QStringLiteral("FTDI serial number required to toggle CBUS"));
    }

    void macos_close_errors_are_dropped_and_handle_forgotten() {
        auto helper = make(System::MacOS);
        helper->switch_uart(QStringLiteral("TW000001"), 1);
        // Closing starts with a set, so this error hits close() before it gets to the device's own
        // close.
        _ftdi.set_error = "USB gone";
        helper->close();
        QVERIFY(debug_lines().contains(QStringLiteral("Error closing FTDI handle: 'USB gone'")));
        _ftdi.set_error.clear();
        // A second open proves that the handle was dropped even though the reset failed; keeping
        // it would leave the count at 1.
        helper->switch_uart(QStringLiteral("TW000001"), 0);
        QCOMPARE(_ftdi.opened, 2);
    }

    void windows_ignores_serial_and_switches_first_device() {
        // The wanted tracker is second in the list, yet the calls below open index 0.
        _d2xx.set_devices("OTHER001,TW000001");
        auto helper = make(System::Windows);
        QVERIFY(helper->ft_x_eeprom);
        helper->switch_uart(QStringLiteral("TW000001"), 1);
        // The whole call list is compared, so the close after the set is part of the rule: Windows
        // holds no device between switches, and the close() below adds no sixth call.
        QCOMPARE(_d2xx.calls(), (QStringList{"FT_CreateDeviceInfoList", "FT_GetDeviceInfoList(2)", "FT_Open(0)",
                                             "FT_SetBitMode(0, 0x66, 0x20)", "FT_Close(0)"}));
        helper->close();
        QCOMPARE(_d2xx.calls().size(), 5);
    }

    void windows_failures() {
        auto helper = make(System::Windows);
        // No devices are set after the reset in init(), so the list is empty and the switch must
        // stop before FT_Open.
        QCOMPARE(error_of([&] { helper->switch_uart(QStringLiteral("TW000001"), 0); }),
                 QStringLiteral("No FTDI devices found"));
        QVERIFY(_d2xx.calls().filter(QStringLiteral("FT_Open")).isEmpty());

        // A failed set must not leave the device open for the next switch.
        _d2xx.set_devices("TW000001");
        _d2xx.set_status("FT_SetBitMode", 4);
        QCOMPARE(error_of([&] { helper->switch_uart(QStringLiteral("TW000001"), 1); }),
                 QStringLiteral("Failed to set CBUS Bitbang mode, status 4"));
        QCOMPARE(_d2xx.calls().last(), QStringLiteral("FT_Close(0)"));
        // Closing the device is not enough: the stored handle must be cleared too, or the next
        // user would take a closed handle for an open one.
        QVERIFY(helper->ft_x_eeprom->ft_handle == nullptr);
    }

    void windows_without_d2xx_fails_each_switch() {
        FTDIUartHelper::Seams seams;
        seams.system = System::Windows;
        // A path in a directory that does not exist makes the load fail even where the D2XX
        // library is installed.
        seams.d2xx_library = QDir::temp().filePath(QStringLiteral("no-such-dir-tw/ftd2xx"));
        seams.list_ports = [] { return QList<SerialPortEntry>{}; };
        std::unique_ptr<FTDIUartHelper> helper;
        // Building the helper (and with it the device manager) must not fail at start-up.
        QCOMPARE(error_of([&] { helper = std::make_unique<FTDIUartHelper>(seams); }), QStringLiteral("<no error>"));
        QVERIFY(helper->ft_x_eeprom == nullptr);
        const QString error = error_of([&] { helper->switch_uart(QStringLiteral("TW000001"), 0); });
        // What follows the prefix comes from the system's loader and varies, so only the prefix is
        // compared. The size check then demands that some reason follows it.
        QVERIFY2(error.startsWith(QStringLiteral("Failed to load ftd2xx library: ")), qPrintable(error));
        QVERIFY(error.size() > QStringLiteral("Failed to load ftd2xx library: ").size());
        helper->close();  // nothing held, nothing raised
    }

    void virtual_tracker_switches_through_simulator_data() {
        QTest::addColumn<int>("uart");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("error");
        QTest::newRow("nRF9151 ok") << 0 << QByteArray("ok\n") << "<no error>";
        QTest::newRow("BLE ok") << 1 << QByteArray("ok\n") << "<no error>";
        // The caller sees what stands after "error ", without the line end: "error bad mask\n"
        // becomes "refused: bad mask".
        QTest::newRow("refused") << 1 << QByteArray("error bad mask\n") << "Virtual UART switch refused: bad mask";
        // The error column holds a marker here, because only the start of this message is
        // compared.
        QTest::newRow("no answer") << 1 << QByteArray() << "__no_answer__";
    }
    void virtual_tracker_switches_through_simulator() {
        QFETCH(int, uart);
        QFETCH(QByteArray, answer);
        QFETCH(QString, error);
        SwitchEndpoint endpoint(answer);
        // A real port with another serial number comes first, so the helper has to choose the
        // entry by serial number and not by position.
        _port_scans = {{port("/dev/ttyUSB0", "TW000001"), port("/dev/pts/7", "TW000009", endpoint.path())}};
        auto helper = make(System::Linux);
        const QString got = error_of([&] { helper->switch_uart(QStringLiteral("TW000009"), uart); });
        if (error == "__no_answer__")
            QVERIFY2(got.startsWith(QLatin1String("No answer from the virtual UART switch")), qPrintable(got));
        else QCOMPARE(got, error);
        // The request is one byte, the mask itself: 0x66 for UART 1. It must arrive in the refused
        // and silent rows too, as it is sent before any answer is known.
        QCOMPARE(endpoint.received(), QByteArray(1, char(FTDIUartHelper::cbus_mask(uart))));
        QVERIFY2(_ftdi.events.isEmpty(), "a virtual tracker must never reach the USB library");
    }

    void shipped_helper_finds_virtual_trackers_in_the_ports_file() {
        SwitchEndpoint endpoint("ok\n");
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("ports.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral(R"([{"port": "/dev/pts/77", "vid": 1027, "pid": 24597, "serial": "TW000009",
                                      "control": "%1"}])")
                       .arg(endpoint.path())
                       .toUtf8());
        file.close();
        qputenv(VIRTUAL_PORTS_ENV, file.fileName().toUtf8());

        FTDIUartHelper helper;  // the real enumeration and the real USB library
        const QString error = error_of([&] { helper.switch_uart(QStringLiteral("TW000009"), 1); });
        const auto serial = helper.get_serial_number_from_port(QStringLiteral("/dev/pts/77"));
        const QString found = helper.wait_for_port_with_serial(QStringLiteral("TW000009"));
        // Removed before the first check that can fail after it was set: a failing QCOMPARE
        // returns from the function at once and would leave the variable in place for later tests.
        qunsetenv(VIRTUAL_PORTS_ENV);
        QCOMPARE(error, QStringLiteral("<no error>"));
        QCOMPARE(endpoint.received(), QByteArray("\x66"));
        QCOMPARE(serial.value_or(QString()), QStringLiteral("TW000009"));
        QCOMPARE(found, QStringLiteral("/dev/pts/77"));
    }

    void virtual_tracker_unreachable() {
        // The entry has a control path, but its directory does not exist, so the connection fails.
        _port_scans = {{port("/dev/pts/7", "TW000009", QDir::temp().filePath("no-such-dir-tw/x.ctl"))}};
        auto helper = make(System::MacOS);
        const QString got = error_of([&] { helper->switch_uart(QStringLiteral("TW000009"), 1); });
        QVERIFY2(got.startsWith(QLatin1String("Cannot reach the virtual UART switch")), qPrintable(got));
        // A virtual tracker that cannot be reached must not fall back to the USB route.
        QVERIFY(_ftdi.events.isEmpty());
    }

    void libftdi_reports_a_missing_device() {
        // No tracker is attached here: the real library must fail with a text, not crash or "succeed".
        LibFtdiBackend backend;
        const QString got = error_of([&] { backend.open(QStringLiteral("NO-SUCH-TW-SERIAL"), 1); });
        QVERIFY2(got != QLatin1String("<no error>") && !got.isEmpty(), qPrintable(got));
    }

    void serial_number_from_port_data() {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("serial");  // "-" for absent
        QTest::newRow("empty name") << ""
                                    << "-";
        QTest::newRow("not present") << "/dev/ttyUSB9"
                                     << "-";
        QTest::newRow("no serial") << "/dev/ttyS0"
                                   << "-";
        QTest::newRow("exact name only") << "/dev/ttyUSB"
                                         << "-";
        QTest::newRow("present") << "/dev/ttyUSB1"
                                 << "TW000002";
    }
    void serial_number_from_port() {
        QFETCH(QString, port);
        QFETCH(QString, serial);
        // The first entry has an empty serial number, which must come back as absent: the test
        // sees "-" and not "". The calls below name the class because the local variable port
        // hides the function.
        _port_scans = {{SerialPortEntry{"/dev/ttyS0", std::nullopt, std::nullopt, "", ""},
                        TestFtdiUartHelper::port("/dev/ttyUSB0", "TW000001"),
                        TestFtdiUartHelper::port("/dev/ttyUSB1", "TW000002")}};
        const auto got = make(System::Linux)->get_serial_number_from_port(port);
        QCOMPARE(got.value_or(QStringLiteral("-")), serial);
    }

    void wait_for_port_polls_until_present_data() {
        QTest::addColumn<bool>("fixed_waits");
        QTest::addColumn<double>("pause");
        QTest::newRow("fixed waits: the pause as ever") << true << 0.08;
        QTest::newRow("quick: the port is looked for more often") << false << 0.02;
    }
    void wait_for_port_polls_until_present() {
        QFETCH(bool, fixed_waits);
        QFETCH(double, pause);
        // The first scan is empty, the second shows another tracker, and the third has the wanted
        // one. Two misses make two pauses: 0.08 twice with fixed waits, 0.02 twice without.
        _port_scans = {{}, {port("/dev/ttyUSB0", "TW000001")}, {port("/dev/ttyUSB3", "TW000009")}};
        auto helper = make(System::Linux);
        helper->set_fixed_waits(fixed_waits);
        QCOMPARE(helper->wait_for_port_with_serial(QStringLiteral("TW000009"), std::chrono::seconds(8)),
                 QStringLiteral("/dev/ttyUSB3"));
        QCOMPARE(_clock.sleeps(), (QList<double>{pause, pause}));

        // The scans are used up, so the last one repeats and the tracker is found without a pause.
        _clock.clear();
        QCOMPARE(helper->wait_for_port_with_serial(QStringLiteral("TW000009")), QStringLiteral("/dev/ttyUSB3"));
        QVERIFY2(_clock.sleeps().isEmpty(), "a present port is returned on the first search");
    }

    void virtual_tracker_port_search_spares_the_system_enumeration() {
        SwitchEndpoint endpoint("ok\n");
        // The virtual ports file: the tracker's entry, gone after the switch, then back renamed.
        QList<QList<SerialPortEntry>> virtual_scans = {
            {port("/dev/pts/7", "TW000009", endpoint.path())}, {}, {port("/dev/pts/8", "TW000009", endpoint.path())}};
        int virtual_reads = 0, system_enumerations = 0;
        FTDIUartHelper::Seams seams;
        seams.system = System::Linux;
        seams.ftdi = std::make_shared<FakeFtdiBackend>(_ftdi);
        // Read 0 serves the switch itself. The search then gets the empty read 1, pauses once, and
        // finds /dev/pts/8 in read 2; further reads stay there.
        seams.list_virtual_ports = [&] { return virtual_scans[qMin(virtual_reads++, 2)]; };
        seams.list_ports = [&] {
            ++system_enumerations;
            // Looks at virtual_reads without advancing it, so a system enumeration does not use up
            // a step of the virtual script.
            return QList<SerialPortEntry>{port("/dev/ttyUSB0", "TW000001")} + virtual_scans[qMin(virtual_reads, 2)];
        };
        FTDIUartHelper helper(seams);
        helper.set_fixed_waits(false);
        helper.switch_uart(QStringLiteral("TW000009"), 1);
        QCOMPARE(helper.wait_for_port_with_serial(QStringLiteral("TW000009"), std::chrono::seconds(8)),
                 QStringLiteral("/dev/pts/8"));
        // After a virtual switch the search for that serial number must read the virtual list
        // alone.
        QCOMPARE(system_enumerations, 0);
        QCOMPARE(_clock.sleeps(), QList<double>{0.02});  // no settle: a virtual switch has no pins
        QCOMPARE(endpoint.received(), QByteArray("\x66"));

        // A tracker never switched through the simulator is searched among all ports.
        QCOMPARE(helper.wait_for_port_with_serial(QStringLiteral("TW000001"), std::chrono::seconds(8)),
                 QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(system_enumerations, 1);
    }

    void wait_for_port_times_out() {
        _port_scans = {{port("/dev/ttyUSB0", "TW0000091")}};  // a longer serial is not a match
        auto helper = make(System::Linux);
        QCOMPARE(
            error_of([&] { helper->wait_for_port_with_serial(QStringLiteral("TW000009"), std::chrono::seconds(8)); }),
            QStringLiteral("Timed out waiting for device with serial TW000009"));
        // The last pause may run past the deadline, so up to one pause of 0.08 s more is accepted;
        // 1e-9 allows for rounding in the sum of many doubles.
        QVERIFY(_clock.total_slept() >= 8.0 && _clock.total_slept() < 8.0 + 0.08 + 1e-9);

        _enumerations = 0;
        // A timeout of zero gives up before the first search, so the ports are not enumerated at
        // all.
        QCOMPARE(error_of([&] { helper->wait_for_port_with_serial(QStringLiteral("TW000009"), tw::Seconds(0)); }),
                 QStringLiteral("Timed out waiting for device with serial TW000009"));
        QCOMPARE(_enumerations, 0);
    }
};

QTEST_GUILESS_MAIN(TestFtdiUartHelper)
#include "test_ftdi_uart_helper.moc"
