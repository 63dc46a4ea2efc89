#include "device/operations/connect_operation.h"

#include "device/operations/unplugged_tracker.h"
#include "device/operations/version_reads.h"
#include "smp/commands.h"
#include "support/logging.h"

namespace {
const tw::Logger logger("DeviceManagerWorker");
}  // namespace

void ConnectOperation::run(const QString& port) {
    DeviceReports& reports = _session.reports();
    try {
        _open_and_check(port);
        // Set before the report so a window that reads the flag on `connected` sees it.
        _session.set_connected(true);
        reports.connected();
    } catch (const std::exception& e) {
        logger.debug(QStringLiteral("Connection error: %1").arg(QString::fromUtf8(e.what())));
        _session.drop_link();
        _session.set_connected(false);
        reports.connect_failed(QString::fromUtf8(e.what()));
        return;
    }

    try {
        _session.switch_device_logs(false);
    } catch (const PortGone& gone) {
        end_unplugged_session(_session, gone, UnplugMoment::Idle);
    } catch (const std::exception& e) {
        logger.exception(QStringLiteral("Failed to disable device logs"), e);
    }
}

void ConnectOperation::_open_and_check(const QString& port) {
    DeviceReports& reports = _session.reports();
    // Two steps for the progress window: reaching the tracker, then reading what it runs.
    reports.step(1, 2, QStringLiteral("reach the tracker"));
    reports.progress(QStringLiteral("Opening device"));
    _session.set_active_port(port);
    // Asked now: once the tracker is unplugged its port no longer tells.
    const std::optional<QString> serial = _session.uart().usb_serial_of(port);
    _session.set_tracker_serial(serial.value_or(QString()));
    if (_session.uart().ble_fw_handling()) {
        if (serial) logger.debug(QStringLiteral("Detected FTDI USB serial: %1").arg(*serial));
        else logger.debug(QStringLiteral("No FTDI USB serial found for port %1").arg(port));
        // The last selection was made on whatever tracker was connected before; this one's
        // pins may stand anywhere (left on the BLE controller, another tracker on the same
        // port), and reading or programming its BLE controller as the device firmware must
        // never happen: set them for certain.
        _session.uart().forget_selection();
        _session.select_uart(UartSelect::Uart9151);
    }

    reports.progress(QStringLiteral("Opening port"));
    // The switch may have moved the tracker to another port name.
    const std::optional<QString> active = _session.active_port();
    _session.open_link(active && !active->isEmpty() ? *active : port);

    reports.progress(QStringLiteral("Connecting to device"));
    const QString test_text = QString::fromLatin1(CONNECTION_TEST_TEXT);
    const smp::EchoResponse echo = _session.link().request_retry(smp::EchoRequest{test_text}, 2);
    if (echo.r != test_text)
        throw DeviceManagerError(
            QStringLiteral("Unexpected echo reply: %1").arg(tw::logging::repr(echo.r)).toStdString());

    reports.step(2, 2, QStringLiteral("read what it runs"));
    reports.progress(QStringLiteral("Fetching current firmware info"));
    VersionReads(_session).read_all();
}

void DisconnectOperation::run() {
    _session.reports().progress(QStringLiteral("Disconnecting"));
    try {
        _session.switch_device_logs(true);
    } catch (const std::exception& e) {
        logger.exception(QStringLiteral("Failed to enable device logs"), e);
    }
    _session.drop_link();
    _session.uart().close();
    _session.set_connected(false);
    _session.reports().disconnected();
}
