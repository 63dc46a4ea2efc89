/*
 * Runs FT_X_EEPROM against a fake ftd2xx library that is loaded by path in place of the real one.
 * A test first tells the fake which serial numbers to list and which function should fail, then
 * constructs the object, opens it and acts on it. The fake records the driver calls as text, the
 * virtual clock records the requested sleeps and the log capture holds the logged lines; the
 * checks read these records. All three are shared by the tests, so init empties them before each
 * one.
 */
#include "device/uart_switch/ft_x_eeprom.h"
#include "fake_d2xx/fake_d2xx_control.h"
#include "support/clock.h"
#include "support/error_of.h"
#include "support/log_capture.h"
#include "support/logging.h"
#include "support/test_clocks.h"

#include <QtTest>
#include <functional>

class TestFtXEeprom : public QObject {
    Q_OBJECT

    FakeD2xx _fake;
    tw::VirtualClock _clock;
    LogCapture _log;

private slots:
    void initTestCase() { tw::set_clock(&_clock); }
    // The global clock points at a member of this object, so it has to be unset before the object
    // goes away.
    void cleanupTestCase() { tw::set_clock(nullptr); }
    void init() {
        // Tests set failing statuses and never undo them; they rely on this reset to keep a
        // failure out of the next test or data row.
        _fake.reset();
        _clock.clear();
        _log.clear();
    }

    void load_failure_is_logged_and_raised() {
        const QString missing = QDir(QDir::tempPath()).filePath(QStringLiteral("no-such-dir-tw/ftd2xx"));
        // The library is loaded in the constructor, so the error is raised there and no object
        // comes into being.
        const QString error = error_of([&] { FT_X_EEPROM eeprom(1027, 24597, missing); });
        QVERIFY2(error != QLatin1String("<no error>"), "loading a missing library must fail");
        // The loader's message is not fixed text, so the log line is compared with the error just
        // caught: both must carry the same words.
        QCOMPARE(_log.lines(),
                 QStringList{QStringLiteral("ERROR:FT_X_EEPROM:Failed to load ftd2xx library: ") + error});
    }

    void open_takes_index_zero_whatever_the_list() {
        _fake.set_devices("OTHER001,TW000001");
        FT_X_EEPROM eeprom(1027, 24597, FakeD2xx::path());
        QCOMPARE(eeprom.open(), quint32(FT_OK));
        QVERIFY(eeprom.ft_handle != nullptr);
        // The wanted order is count, list, open. The list call receives the count of 2, and index
        // 0 is opened although TW000001 stands second.
        QCOMPARE(_fake.calls(), (QStringList{"FT_CreateDeviceInfoList", "FT_GetDeviceInfoList(2)", "FT_Open(0)"}));
    }

    void open_failures_data() {
        QTest::addColumn<QByteArray>("devices");
        QTest::addColumn<QByteArray>("function");
        QTest::addColumn<quint32>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("open_called");
        // An empty function name means that no status is forced: the calls succeed, and the empty
        // device list alone causes the error.
        QTest::newRow("no device") << QByteArray() << QByteArray() << 0u << "No FTDI devices found" << false;
        QTest::newRow("count fails") << QByteArray("TW1") << QByteArray("FT_CreateDeviceInfoList") << 4u
                                     << "FT_CreateDeviceInfoList failed: 4" << false;
        QTest::newRow("list fails") << QByteArray("TW1") << QByteArray("FT_GetDeviceInfoList") << 18u
                                    << "FT_CreateDeviceInfoList failed: 18" << false;
        // The one row in which counting and listing succeed, so FT_Open is reached and its own
        // status ends up in the message.
        QTest::newRow("open fails") << QByteArray("TW1") << QByteArray("FT_Open") << 3u
                                    << "Failed to open FTDI device: status 3" << true;
    }
    void open_failures() {
        QFETCH(QByteArray, devices);
        QFETCH(QByteArray, function);
        QFETCH(quint32, status);
        QFETCH(QString, error);
        QFETCH(bool, open_called);
        _fake.set_devices(devices);
        if (!function.isEmpty()) _fake.set_status(function.constData(), status);

        FT_X_EEPROM eeprom(1027, 24597, FakeD2xx::path());
        QCOMPARE(error_of([&] { eeprom.open(); }), error);
        QCOMPARE(_fake.calls().contains(QStringLiteral("FT_Open(0)")), open_called);
        // A failed open must leave the handle null, because close relies on it to know that there
        // is nothing to release.
        QVERIFY(eeprom.ft_handle == nullptr);
        eeprom.close();
        QVERIFY2(!_fake.calls().join(' ').contains(QLatin1String("FT_Close")), "nothing open, nothing to close");
    }

    void list_never_returns_more_than_allocated() {
        _fake.set_devices("TW000001,TW000002");
        // The fake now claims more entries than the two it has. The returned list must stay at the
        // two that were allocated, since trusting the larger number would read past the buffer.
        _fake.set_extra_reported(5);
        FT_X_EEPROM eeprom(1027, 24597, FakeD2xx::path());
        const auto [status, devices] = eeprom.list_devices();
        QCOMPARE(status, quint32(FT_OK));
        QCOMPARE(devices.size(), 2);
        QCOMPARE(QString::fromLatin1(devices[1].SerialNumber), QStringLiteral("TW000002"));
    }

    void set_cbus_gpio_passes_mask_with_cbus_mode_data() {
        QTest::addColumn<quint8>("mask");
        QTest::addColumn<QString>("call");
        // In CBUS bit-bang mode (0x20) the mask's upper nibble selects the output pins and the
        // lower nibble their levels. 0x60 drives CBUS1 and CBUS2 low; 0x66 drives the same two
        // pins high.
        QTest::newRow("nRF9151") << quint8(0x60) << "FT_SetBitMode(0, 0x60, 0x20)";
        QTest::newRow("BLE") << quint8(0x66) << "FT_SetBitMode(0, 0x66, 0x20)";
    }
    void set_cbus_gpio_passes_mask_with_cbus_mode() {
        QFETCH(quint8, mask);
        QFETCH(QString, call);
        _fake.set_devices("TW000001");
        FT_X_EEPROM eeprom(1027, 24597, FakeD2xx::path());
        eeprom.open();
        eeprom.set_cbus_gpio(mask);
        QCOMPARE(_fake.calls().last(), call);
        // One settling pause of 0.1 s must follow a successful mode change; the virtual clock
        // records it.
        QCOMPARE(_clock.sleeps(), QList<double>{0.1});
    }

    void set_cbus_gpio_failure_raises_without_settling() {
        _fake.set_devices("TW000001");
        _fake.set_status("FT_SetBitMode", 4);
        FT_X_EEPROM eeprom(1027, 24597, FakeD2xx::path());
        eeprom.open();
        QCOMPARE(error_of([&] { eeprom.set_cbus_gpio(0x66); }),
                 QStringLiteral("Failed to set CBUS Bitbang mode, status 4"));
        // The error is raised before the pause, so a failed mode change costs no settling time.
        QVERIFY(_clock.sleeps().isEmpty());
    }

    void close_releases_once() {
        _fake.set_devices("TW000001");
        _fake.set_status("FT_Close", 4);  // a failing close is not examined
        FT_X_EEPROM eeprom(1027, 24597, FakeD2xx::path());
        eeprom.open();
        eeprom.close();
        // The first close clears the handle even though the driver reported status 4, so this
        // second call finds nothing to release and FT_Close is not repeated.
        eeprom.close();
        QCOMPARE(_fake.calls().count(QStringLiteral("FT_Close(0)")), 1);
        QVERIFY(eeprom.ft_handle == nullptr);
    }
};

QTEST_GUILESS_MAIN(TestFtXEeprom)
#include "test_ft_x_eeprom.moc"
