#pragma once
// A device manager on a fake tracker, with a journal of its signals and log lines, for tests
// that run operations in virtual time (tests only). The tracker is set up first, then start().

#include "device/workers/device_mgr_worker.h"
#include "support/device_mgr_journal.h"
#include "support/fake_device_link.h"
#include "support/test_clocks.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QSignalSpy>
#include <QTest>
#include <memory>

template <class Journal = DeviceMgrJournal>
class FakeDeviceMgr {
public:
    static inline const QString PORT = FakeTracker::PORT;

    FakeTracker tracker;
    std::unique_ptr<DeviceManagerWorker> worker;
    std::unique_ptr<Journal> journal;

    ~FakeDeviceMgr() {
        if (worker) worker->shutdown();
        journal.reset();
        worker.reset();
    }

    // With BLE handling the UART switch is the fake tracker's; without, no switch is made.
    void start(bool ble_fw_handling = false) {
        worker = std::make_unique<DeviceManagerWorker>(
            nullptr, TrackerSession::Seams{.make_link = tracker.link_factory(), .uart = tracker.uart_seams()});
        worker->set_hide_ble_fw_update(!ble_fw_handling);
        journal = std::make_unique<Journal>(*worker);
        worker->start();
    }

    // Connects and waits for the end of the whole connect operation (log switch included);
    // true when it ended as `expect_success` says.
    bool connect(bool expect_success = true, const QString& port = PORT) {
        QSignalSpy ok(worker.get(), &DeviceManagerWorker::connected);
        QSignalSpy failed(worker.get(), &DeviceManagerWorker::connect_failed);
        worker->connect_device(port);
        if (!QTest::qWaitFor([&] { return ok.size() + failed.size() > 0; }, 10000)) return false;
        settle();
        return expect_success ? ok.size() == 1 : failed.size() == 1;
    }

    // Waits until every operation queued so far has ended (a call queued now runs after them).
    void settle() {
        QCoro::waitFor([](DeviceManagerWorker* w) -> QCoro::Task<> {
            try {
                co_await w->get_stat_group_data(QStringLiteral("settle"));
            } catch (...) {}
        }(worker.get()));
    }
};
