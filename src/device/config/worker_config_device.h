#pragma once
// The configuration device of the device manager: every exchange runs on the worker's thread
// between its operations, and the GUI thread awaits the answers.

#include "device/config/config_device.h"
#include "smp/commands.h"

#include <QPointer>

class DeviceLink;
class DeviceManagerWorker;

class WorkerConfigDevice final : public ConfigDevice {
public:
    explicit WorkerConfigDevice(DeviceManagerWorker* worker);

    bool device_connected() const override;
    bool configuration_enabled() const override;
    QFuture<ConfigAnswer> shell_command(const QString& cmd, tw::Seconds timeout) override;
    QFuture<StatEntries> get_stat_group_data(const QString& group) override;

private:
    DeviceManagerWorker* _live_worker() const;
    QPointer<QObject> _worker;  // a DeviceManagerWorker, forgotten once it is destroyed
};

// One shell command over SMP shell exec on `link` (the worker's thread), with the cause kept when
// no output comes back; the link's own shell command gives "" for every failure alike. Logs as
// the link does.
ConfigAnswer run_config_shell_command(DeviceLink& link, const QString& cmd, tw::Seconds timeout);
// The answer a shell exec response stands for.
ConfigAnswer config_answer_from(const smp::Response<smp::ShellExecResponse>& response);
