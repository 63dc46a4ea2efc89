#include "device/workers/device_mgr_worker.h"

#include "device/operations/capability_query.h"
#include "device/operations/connect_operation.h"
#include "device/operations/firmware_update.h"
#include "device/operations/modem_fw_update.h"
#include "device/operations/network_info_update.h"
#include "device/operations/unplugged_tracker.h"
#include "smp/client.h"
#include "support/logging.h"
#include "support/overloaded.h"

#include <QPromise>

namespace {
const tw::Logger logger("DeviceManagerWorker");

// Runs `work` as a job on the worker's thread and hands its result (or failure) to the future.
template <class T, class Work>
QFuture<T> as_future(const std::function<void(std::function<void()>)>& post, Work work) {
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    post([promise, work = std::move(work)] {
        try {
            promise->addResult(work());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

// A call of the configuration tab that finds the port gone ends the session as an operation
// would; the caller still gets the failure.
template <class Work>
auto ending_session_when_unplugged(TrackerSession& session, Work work) {
    return [&session, work = std::move(work)] {
        try {
            return work();
        } catch (const PortGone& gone) {
            end_unplugged_session(session, gone, UnplugMoment::Idle);
            throw;
        }
    };
}
}  // namespace

// The operations' reports, as the worker's signals.
class DeviceManagerWorker::SignalReports final : public DeviceReports {
public:
    explicit SignalReports(DeviceManagerWorker& worker) : w(worker) {}
    void progress(const QString& text) override { emit w.progress_msg(text); }
    void transfer(int minimum, int maximum, int value) override { emit w.update_progress(minimum, maximum, value); }
    void fw_info(UpdateableFw fw, const FwInfo& info) override { emit w.current_fw_info(fw, info); }
    void modem_version(const ModemFwVersion& version) override { emit w.current_modem_fw_version(version); }
    void network_info_version(const NetworkInfoVersion& version) override {
        emit w.current_network_info_version(version);
    }
    void network_info_notice(const QString& text) override { emit w.network_info_message(text); }
    void diagnostic(const QString& line) override { emit w.diagnostic_line(line); }
    void connected() override { emit w.connected(); }
    void wait_started(const DeviceWait& wait) override { emit w.wait_started(wait); }
    void wait_ended() override { emit w.wait_ended(); }
    void step(int n, int total, const QString& what) override { emit w.operation_step(n, total, what); }
    void connect_failed(const QString& cause) override { emit w.connect_failed(cause); }
    void disconnected() override { emit w.disconnected(); }
    void refresh_ui() override { emit w.refresh_ui(); }
    void update_complete(const QString& text) override { emit w.update_complete(text); }
    void update_failed(const QString& text, const QString& cause) override { emit w.update_failed(text, cause); }
    void update_stopped(const QString& text) override { emit w.update_stopped(text); }
    void unplugged(const QString& text, const QString& cause) override { emit w.unplugged(text, cause); }

private:
    DeviceManagerWorker& w;
};

DeviceManagerWorker::DeviceManagerWorker(QObject* parent, TrackerSession::Seams seams)
    : WorkerBase(parent), _reports(std::make_unique<SignalReports>(*this)), _session(*_reports, std::move(seams)) {
    qRegisterMetaType<UpdateableFw>();
    qRegisterMetaType<FwInfo>();
    qRegisterMetaType<NetworkInfoVersion>();
    qRegisterMetaType<ModemFwVersion>();
    qRegisterMetaType<DeviceWait>();
    tw::logging::set_channel_threshold(QString::fromLatin1(smp::TRANSPORT_LOG_CHANNEL), tw::LogLevel::Warning);
    tw::logging::set_channel_threshold(QString::fromLatin1(smp::PACKET_LOG_CHANNEL), tw::LogLevel::Warning);
}

DeviceManagerWorker::~DeviceManagerWorker() {
    stop_thread();
    // Nothing runs on the worker thread any more: close the port, then answer every call
    // still waiting with "Device not connected" so no awaiting caller hangs.
    _session.drop_link();
    // A held operation would make the final job run return at the first job with a higher ticket,
    // leaving that caller unanswered. With no operation left, the run goes through the whole job
    // queue.
    _next_op.reset();
    _op_queue.clear();
    _run_jobs_before_next_op();
}

// ---- Requests ---------------------------------------------------------------------------------

void DeviceManagerWorker::_queue(DeviceOperation op) {
    // Push before the poke: a thread woken first could find the queue empty and go back to
    // waiting.
    _op_queue.push(QueuedOp{_next_ticket++, std::move(op)});
    poke();
}

void DeviceManagerWorker::connect_device(const QString& port) { _queue(ConnectOp{port}); }

void DeviceManagerWorker::disconnect_device() { _queue(DisconnectOp{}); }

void DeviceManagerWorker::firmware_update(const std::optional<QString>& path_user_app,
                                          const std::optional<QString>& path_ble) {
    _queue(FwUpdateOp{path_user_app, path_ble});
}

void DeviceManagerWorker::modem_fw_update(const QString& path, ModemFwKind kind,
                                          const std::optional<QString>& expected_version) {
    _queue(ModemFwUpdateOp{path, kind, expected_version});
}

void DeviceManagerWorker::network_info_update(const QString& path) { _queue(NetworkInfoUpdateOp{path}); }

void DeviceManagerWorker::request_update_stop() {
    // The ticket is stored before the session's request is raised: an operation that begins
    // meanwhile sees the ticket whenever it would see the request.
    const quint64 before = _next_ticket.load();
    quint64 stored = _stop_before_ticket.load();
    while (stored < before && !_stop_before_ticket.compare_exchange_weak(stored, before)) {}
    _session.request_stop();
}

QFuture<QString> DeviceManagerWorker::send_command(const QString& cmd, tw::Seconds timeout) {
    // Always SMP shell exec: configuration commands need the whole output, not a fixed wait.
    return as_future<QString>([this](Job job) { _post_job(std::move(job)); },
                              ending_session_when_unplugged(_session, [this, cmd, timeout] {
                                  return _session.link().command(cmd, timeout, true);
                              }));
}

QFuture<DeviceManagerWorker::StatFields> DeviceManagerWorker::get_stat_group_data(const QString& group) {
    return as_future<StatFields>(
        [this](Job job) { _post_job(std::move(job)); },
        ending_session_when_unplugged(_session, [this, group] { return CapabilityQuery(_session).stat_group(group); }));
}

void DeviceManagerWorker::check_tracker_present() {
    _post_job([this] {
        if (!_session.connected() || !_session.has_link()) return;
        const DeviceLink& link = _session.link();
        if (link.port_present()) return;  // away for a moment only, or another port gone
        end_unplugged_session(_session, PortGone(link.port(), std::runtime_error("the port is no longer listed")),
                              UnplugMoment::Idle);
    });
}

void DeviceManagerWorker::post_link_job(std::function<void(DeviceLink*)> job) {
    _post_job([this, job = std::move(job)] { job(_session.has_link() ? &_session.link() : nullptr); });
}

bool DeviceManagerWorker::get_configuration_enabled() const { return user_fw_features().configuration; }

std::optional<DeviceManagerWorker::ModemVersion> DeviceManagerWorker::get_supported_modem_fw_version() const {
    return user_fw_features().supported_modem_fw_version;
}

// ---- Dispatch ---------------------------------------------------------------------------------

void DeviceManagerWorker::_post_job(Job job) {
    _job_queue.push(QueuedJob{_next_ticket++, std::move(job)});
    poke();
}

// Example: with operation 5 held and jobs 4 and 6 queued, job 4 runs, while job 6 is taken, stays
// in _next_job and ends the loop. Once operation 5 is done and cleared, the next call runs job 6.
void DeviceManagerWorker::_run_jobs_before_next_op() {
    while (true) {
        if (!_next_job) _next_job = _job_queue.try_pop();
        if (!_next_job) return;
        if (_next_op && _next_op->ticket < _next_job->ticket) return;
        // The slot is emptied before the job runs, so the same job cannot be picked up a second
        // time.
        const Job job = std::move(_next_job->job);
        _next_job.reset();
        job();
    }
}

WorkerBase::NextStep DeviceManagerWorker::run_step() {
    // The configuration tab's calls are short; they run between operations, where nothing
    // else uses the connection, in the order they were made relative to the operations.
    if (!_next_op) _next_op = _op_queue.try_pop();
    _run_jobs_before_next_op();
    if (!_next_op) return NextStep::WhenPoked;

    const DeviceOperation op = std::move(_next_op->op);
    const quint64 ticket = _next_op->ticket;
    _next_op.reset();
    logger.debug(QStringLiteral("Processing operation: %1").arg(describe_operation(op)));
    // A stop is meant for the operations asked for before it: one left from an earlier
    // operation is dropped, one asked for while this one waited in the queue is kept.
    _session.clear_stop();
    if (ticket < _stop_before_ticket.load()) _session.request_stop();
    _dispatch(op);
    _session.clear_stop();
    // Calls made during the operation run at once, before the next operation is taken.
    _run_jobs_before_next_op();
    // Every request pokes; this only keeps a request that is left from waiting on its permit.
    return _op_queue.empty() && _job_queue.empty() ? NextStep::WhenPoked : NextStep::AfterInterval;
}

void DeviceManagerWorker::_dispatch(const DeviceOperation& op) {
    std::visit(tw::overloaded{
                   [this](const ConnectOp& c) { ConnectOperation(_session).run(c.port); },
                   [this](const DisconnectOp&) { DisconnectOperation(_session).run(); },
                   [this](const FwUpdateOp& c) { FirmwareUpdate(_session).run(c); },
                   [this](const ModemFwUpdateOp& c) { ModemFwUpdate(_session).run(c); },
                   [this](const NetworkInfoUpdateOp& c) { NetworkInfoUpdate(_session).run(c); },
               },
               op);
}
