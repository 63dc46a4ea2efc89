// ConfigTab bound to the real device manager.
#include "gui/config_tab.h"

#include "device/workers/device_mgr_worker.h"

#include <QPromise>

namespace {

// The worker's calls as the tab's device; forgets the worker once it is destroyed.
class WorkerConfigDevice final : public ConfigDevice {
public:
    explicit WorkerConfigDevice(DeviceManagerWorker* worker) : _worker(worker) {}

    bool device_connected() const override { return _worker && _worker->get_device_connected(); }
    bool configuration_enabled() const override { return _worker && _worker->get_configuration_enabled(); }

    QFuture<QString> send_command(const QString& cmd, double timeout) override {
        if (!_worker) return gone<QString>();
        return _worker->send_command(cmd, timeout);
    }

    QFuture<StatEntries> get_stat_group_data(const QString& group) override {
        if (!_worker) return gone<StatEntries>();
        return _worker->get_stat_group_data(group);
    }

private:
    template <class T>
    static QFuture<T> gone() {
        QPromise<T> promise;
        promise.start();
        promise.setException(std::make_exception_ptr(DeviceManagerError("Device not connected")));
        promise.finish();
        return promise.future();
    }

    QPointer<DeviceManagerWorker> _worker;
};

}  // namespace

void ConfigTab::set_device_mgr_worker(DeviceManagerWorker* worker) {
    _device_mgr_worker = worker;
    set_config_device(worker ? std::make_shared<WorkerConfigDevice>(worker) : nullptr);
}

DeviceManagerWorker* ConfigTab::device_mgr_worker() const {
    return static_cast<DeviceManagerWorker*>(_device_mgr_worker.data());
}
