#include "device/config/worker_config_device.h"

#include "device/link/device_link.h"
#include "device/workers/device_mgr_worker.h"
#include "smp/client.h"
#include "support/logging.h"

#include <QPromise>
#include <memory>

namespace {

// The link's channel and lines: a configuration command logs as every other shell command.
const tw::Logger link_logger(QStringLiteral("OrvinthUpdateHelper"));

// The error code of a request for a group the firmware does not serve.
constexpr qint64 SMP_RC_NOT_SUPPORTED = 8;

template <class T>
QFuture<T> failed_future(const ConfigError& error) {
    QPromise<T> promise;
    promise.start();
    promise.setException(std::make_exception_ptr(error));
    promise.finish();
    return promise.future();
}

ConfigError not_connected() {
    return ConfigError(QStringLiteral("Device not connected"), ConfigFailureKind::NotConnected);
}

}  // namespace

WorkerConfigDevice::WorkerConfigDevice(DeviceManagerWorker* worker) : _worker(worker) {}

DeviceManagerWorker* WorkerConfigDevice::_live_worker() const {
    return static_cast<DeviceManagerWorker*>(_worker.data());
}

bool WorkerConfigDevice::device_connected() const { return _worker && _live_worker()->get_device_connected(); }

bool WorkerConfigDevice::configuration_enabled() const {
    return _worker && _live_worker()->get_configuration_enabled();
}

QFuture<ConfigAnswer> WorkerConfigDevice::shell_command(const QString& cmd, tw::Seconds timeout) {
    if (!_worker) return failed_future<ConfigAnswer>(not_connected());
    auto promise = std::make_shared<QPromise<ConfigAnswer>>();
    promise->start();
    QFuture<ConfigAnswer> future = promise->future();
    _live_worker()->post_link_job([promise, cmd, timeout](DeviceLink* link) {
        if (link) promise->addResult(run_config_shell_command(*link, cmd, timeout));
        else promise->setException(std::make_exception_ptr(not_connected()));
        promise->finish();
    });
    return future;
}

QFuture<StatEntries> WorkerConfigDevice::get_stat_group_data(const QString& group) {
    if (!_worker) return failed_future<StatEntries>(not_connected());
    return _live_worker()->get_stat_group_data(group);
}

ConfigAnswer config_answer_from(const smp::Response<smp::ShellExecResponse>& response) {
    if (response.is_error()) {
        const smp::ErrorInfo error = response.error();
        if (!error.v2 && error.rc == SMP_RC_NOT_SUPPORTED)
            return ConfigAnswer::failed(ConfigFailureKind::NoShell,
                                        QStringLiteral("The device firmware has no shell over SMP"));
        return ConfigAnswer::failed(ConfigFailureKind::ErrorAnswer,
                                    QStringLiteral("The device answered with an error (%1)").arg(error.to_string()));
    }
    const smp::ShellExecResponse& result = response.value();
    if (const qint64 ret = result.ret.value_or(0); ret != 0) {
        const QString output = result.o.trimmed();
        return ConfigAnswer::failed(
            ConfigFailureKind::ShellRefused,
            output.isEmpty()
                ? QStringLiteral("The device's shell refused the command (return code %1)").arg(ret)
                : QStringLiteral("The device's shell refused the command (return code %1: %2)").arg(ret).arg(output));
    }
    if (result.o.trimmed().isEmpty())
        return ConfigAnswer::failed(ConfigFailureKind::EmptyAnswer,
                                    QStringLiteral("The device answered with an empty value"));
    return ConfigAnswer::of(result.o);
}

ConfigAnswer run_config_shell_command(DeviceLink& link, const QString& cmd, tw::Seconds timeout) {
    link_logger.debug(QStringLiteral("shell command over SMP: %1").arg(tw::logging::repr(cmd)));
    try {
        smp::ShellExecRequest request;
        request.argv = QStringList{cmd};  // the whole line as one argument: the shell splits it
        const smp::Response<smp::ShellExecResponse> response(link.request_once(request.encode(), timeout));
        link_logger.debug(QStringLiteral("response: %1").arg(response.to_string()));
        return config_answer_from(response);
    } catch (const smp::SmpTimeout& e) {
        link_logger.exception(QStringLiteral("smp shell command failed"), e);
        return ConfigAnswer::failed(ConfigFailureKind::NoAnswer,
                                    QStringLiteral("No response from the device within %1 s").arg(timeout.count()));
    } catch (const std::exception& e) {
        link_logger.exception(QStringLiteral("smp shell command failed"), e);
        return ConfigAnswer::failed(ConfigFailureKind::Other, QString::fromUtf8(e.what()));
    }
}
