#pragma once
// For device manager tests against the virtual tracker (tests only): the worker's signals
// (taken as emitted, on its thread) and every log line, interleaved in one ordered list; and
// the steps these tests take with a worker (start the tracker, connect, a command, an update).

#include "device/workers/device_mgr_worker.h"
#include "support/json_text.h"
#include "support/logging.h"
#include "support/port_wait_clock.h"
#include "support/sim_process.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <cstdio>
#include <functional>
#include <memory>

class DeviceMgrJournal {
public:
    explicit DeviceMgrJournal(DeviceManagerWorker& worker) {
        tw::logging::set_sink([this](const QString& line) {
            if (qEnvironmentVariableIsSet("TW_TEST_LOG")) std::fprintf(stderr, "%s\n", qPrintable(line));
            add(line);
        });
        const auto direct = Qt::DirectConnection;
        using W = DeviceManagerWorker;
        QObject::connect(
            &worker, &W::progress_msg, &_context, [this](const QString& t) { add("progress: " + t); }, direct);
        QObject::connect(
            &worker, &W::connected, &_context, [this] { add("<connected>"); }, direct);
        QObject::connect(
            &worker, &W::connect_failed, &_context,
            [this](const QString& cause) {
                add("<connect_failed>");
                if (!cause.isEmpty()) add("cause: " + cause);
            },
            direct);
        QObject::connect(
            &worker, &W::disconnected, &_context, [this] { add("<disconnected>"); }, direct);
        QObject::connect(
            &worker, &W::refresh_ui, &_context, [this] { add("<refresh_ui>"); }, direct);
        QObject::connect(
            &worker, &W::update_complete, &_context, [this](const QString& t) { add("complete: " + t); }, direct);
        QObject::connect(
            &worker, &W::update_failed, &_context,
            [this](const QString& t, const QString& cause) {
                add("failed: " + t);
                if (!cause.isEmpty()) add("cause: " + cause);
            },
            direct);
        QObject::connect(
            &worker, &W::unplugged, &_context,
            [this](const QString& t, const QString& cause) {
                add("unplugged: " + t);
                add("cause: " + cause);
            },
            direct);
        QObject::connect(
            &worker, &W::wait_started, &_context,
            [this](const DeviceWait& w) {
                add(QStringLiteral("wait: %1 %2").arg(awaited_name(w.what)).arg(tw::Seconds(w.bound).count()));
            },
            direct);
        QObject::connect(
            &worker, &W::wait_ended, &_context, [this] { add("wait: over"); }, direct);
        QObject::connect(
            &worker, &W::operation_step, &_context,
            [this](int n, int total) { add(QStringLiteral("step: %1/%2").arg(n).arg(total)); }, direct);
        QObject::connect(
            &worker, &W::update_progress, &_context,
            [this](int lo, int hi, int v) { add(QStringLiteral("bytes %1 %2 %3").arg(lo).arg(hi).arg(v)); }, direct);
        QObject::connect(
            &worker, &W::current_fw_info, &_context,
            [this](UpdateableFw fw, const FwInfo& i) {
                add(QStringLiteral("fw_info %1 %2").arg(int(fw)).arg(version_text(i.ver, i.sha_hash)));
            },
            direct);
        QObject::connect(
            &worker, &W::current_modem_fw_version, &_context,
            [this](const ModemFwVersion& v) {
                add("modem " + tw::json::dumps_object({{QStringLiteral("version"), v.ver}}));
            },
            direct);
        QObject::connect(
            &worker, &W::current_network_info_version, &_context,
            [this](const NetworkInfoVersion& v) { add("network " + version_text(v.ver, v.sha_hash)); }, direct);
        QObject::connect(
            &worker, &W::diagnostic_line, &_context, [this](const QString& t) { add("stdout: " + t); }, direct);
        QObject::connect(
            &worker, &W::network_info_message, &_context, [this](const QString& t) { add("message " + t); }, direct);
    }
    ~DeviceMgrJournal() { tw::logging::set_sink(nullptr); }

    QStringList all() const {
        QMutexLocker lock(&_mutex);
        return _entries;
    }
    bool has(const QString& entry) const { return all().contains(entry); }
    QStringList starting(const QString& prefix) const {
        QStringList out;
        for (const QString& e : all())
            if (e.startsWith(prefix)) out << e;
        return out;
    }
    QStringList matching(const QString& pattern) const { return all().filter(QRegularExpression(pattern)); }
    // Shell command lines the helper sent, in order.
    QStringList shell_commands() const {
        static const QRegularExpression re(
            QStringLiteral("^DEBUG:OrvinthUpdateHelper:shell command over [^:]+: '(.*)'$"));
        QStringList out;
        for (const QString& e : all()) {
            const auto m = re.match(e);
            if (m.hasMatch()) out << m.captured(1);
        }
        return out;
    }
    // Position of the first entry equal to `entry` at or after `from`, -1 when none.
    qsizetype index_of(const QString& entry, qsizetype from = 0) const { return all().indexOf(entry, from); }
    qsizetype size() const { return all().size(); }

    // A version record as the journal writes it: {"version": "...", "hash": "..."}.
    static QString version_text(const QString& version, const QString& hash) {
        return tw::json::dumps_object({{QStringLiteral("version"), version}, {QStringLiteral("hash"), hash}});
    }

private:
    void add(const QString& e) {
        QMutexLocker lock(&_mutex);
        _entries << e;
    }
    mutable QMutex _mutex;
    QStringList _entries;
    QObject _context;  // ends the signal connections with the journal
};

// The problem with an upload's byte reports ("bytes MIN MAX VALUE" journal entries), "" when
// there is none: they rise to `total`, then the busy report "bytes 0 0 0" follows.
inline QString upload_progress_problem(const QStringList& bytes, int total) {
    const qsizetype busy = bytes.indexOf("bytes 0 0 0");
    if (busy <= 1) return QStringLiteral("no busy report after the bytes: ") + bytes.join(", ");
    const QString last = QStringLiteral("bytes 0 %1 %1").arg(total);
    if (bytes.at(busy - 1) != last) return QStringLiteral("last report %1, not %2").arg(bytes.at(busy - 1), last);
    const QString head = QStringLiteral("bytes 0 %1 ").arg(total);
    int previous = 0;
    for (qsizetype i = 0; i < busy; ++i) {
        const int value = bytes[i].section(' ', 3).toInt();
        if (value < previous || !bytes[i].startsWith(head)) return QStringLiteral("out of order: ") + bytes[i];
        previous = value;
    }
    return {};
}

// A virtual tracker started on the scenario; null, with the reason as a warning, when it does
// not come up.
inline std::unique_ptr<SimProcess> started_sim(const QJsonObject& scenario) {
    auto sim = std::make_unique<SimProcess>();
    if (sim->start(scenario)) return sim;
    qWarning("simulator: %s", qPrintable(sim->error()));
    return nullptr;
}

// The shell command's text, or the failure's text prefixed with "error: ".
inline QString run_command(DeviceManagerWorker& worker, const QString& cmd) {
    return QCoro::waitFor([](DeviceManagerWorker* w, QString c) -> QCoro::Task<QString> {
        try {
            co_return co_await w->send_command(c, std::chrono::seconds(3));
        } catch (const std::exception& e) {
            co_return QStringLiteral("error: ") + QString::fromUtf8(e.what());
        }
    }(&worker, cmd));
}

// Connects and waits for the whole operation to end, then turns the tracker's UART log off (the
// command runs once the operation has ended); true when it reported `connected`.
inline bool connect_worker(DeviceManagerWorker& worker, const QString& port) {
    QSignalSpy ok(&worker, &DeviceManagerWorker::connected);
    QSignalSpy failed(&worker, &DeviceManagerWorker::connect_failed);
    worker.connect_device(port);
    if (!QTest::qWaitFor([&] { return ok.size() + failed.size() > 0; }, 60000)) return false;
    run_command(worker, "log backend log_backend_uart disable");
    return ok.size() == 1;
}

// Starts an update with `start` and waits for its end: the end text prefixed "complete: ",
// "failed: " or "stopped: ", "timeout" when none came within two minutes.
inline QString update_end(DeviceManagerWorker& worker, const std::function<void()>& start) {
    QSignalSpy complete(&worker, &DeviceManagerWorker::update_complete);
    QSignalSpy failed(&worker, &DeviceManagerWorker::update_failed);
    QSignalSpy stopped(&worker, &DeviceManagerWorker::update_stopped);
    QSignalSpy unplugged(&worker, &DeviceManagerWorker::unplugged);
    start();
    if (!QTest::qWaitFor([&] { return complete.size() + failed.size() + stopped.size() + unplugged.size() > 0; },
                         120000))
        return "timeout";
    if (complete.size()) return "complete: " + complete.first().first().toString();
    if (failed.size()) return "failed: " + failed.first().first().toString();
    if (unplugged.size()) return "unplugged: " + unplugged.first().first().toString();
    return "stopped: " + stopped.first().first().toString();
}

// A virtual tracker, a device manager worker and its journal, as the tests against the simulator
// hold them; reset() takes them down in the order that keeps the worker from outliving its port.
struct SimDeviceMgr {
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<DeviceManagerWorker> worker;
    std::unique_ptr<DeviceMgrJournal> journal;

    // The tracker on `scenario`, listed in its own ports file; false when it does not come up.
    bool start_sim(const QJsonObject& scenario) {
        sim = started_sim(scenario);
        if (!sim) return false;
        sim->export_ports_env();
        return true;
    }
    void start_worker(bool hide_ble = false) {
        worker = std::make_unique<DeviceManagerWorker>();
        worker->set_hide_ble_fw_update(hide_ble);
        journal = std::make_unique<DeviceMgrJournal>(*worker);
        worker->start();
    }
    void reset() {
        if (worker) worker->shutdown();
        journal.reset();
        worker.reset();
        sim.reset();
    }
};
