#pragma once
// The reconnect after a reset: the one place that decides when a rebooting tracker can be talked
// to again. It listens for the application's boot banner (or, with fixed waits, waits the whole
// time), then closes and reopens the link.

#include "device/defaults.h"
#include "device/link/device_link.h"
#include "device/session/device_reports.h"

#include <QMutex>
#include <QString>
#include <atomic>
#include <chrono>

class TrackerReconnect {
public:
    static constexpr std::chrono::milliseconds DEFAULT_DELAY{5000};
    // Between the close and the reopen, unless the banner said the application runs.
    static constexpr std::chrono::milliseconds PORT_SETTLE{1000};
    // After the boot banner: echoes until the application answers (failure: the checks decide).
    static constexpr int BANNER_ECHO_ATTEMPTS = 5;
    static inline const QString BANNER_ECHO_TEXT = QStringLiteral("Connection test ok");

    explicit TrackerReconnect(DeviceReports& reports) : _reports(reports) {}

    // The tracker on `link` was told to reset. Before the close it listens, sending nothing, for
    // the application's boot banner for at most `delay` (a bootloader that waits for serial
    // recovery keeps whatever it hears during the swap and then stays in recovery). Once the
    // banner came it reopens at once and echoes until the application answers; with fixed waits,
    // or with no banner within `delay`, it has waited the whole `delay` and lets the port settle
    // before the reopen. Not a stop point.
    void after_reset(DeviceLink& link, std::chrono::milliseconds delay);

    // Any thread, before the operation: wait the whole delay after a reset (firmware without a
    // banner, or a banner that cannot be trusted), and the start of the banner line.
    void set_fixed_waits(bool fixed) { _fixed_waits = fixed; }
    bool fixed_waits() const { return _fixed_waits; }
    void set_boot_banner(const QString& banner);
    QString boot_banner() const;

private:
    // True once the banner came within `bound`; false after the whole bound. Only a whole line
    // counts: one printed before the reset's answer comes from the firmware that was reset.
    bool _listen_for_boot_banner(DeviceLink& link, std::chrono::milliseconds bound,
                                 std::chrono::milliseconds step_bound);
    void _echo_until_answered(DeviceLink& link);

    DeviceReports& _reports;
    std::atomic_bool _fixed_waits{FIXED_RESET_WAITS};
    mutable QMutex _banner_mutex;
    QString _boot_banner = DEFAULT_BOOT_BANNER;
};
