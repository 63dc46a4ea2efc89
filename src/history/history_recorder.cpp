/*
 * Stores an operation under one id at its start and again at its end, in the local file or on a
 * server. Recorder holds begun records in _running until finish() completes them; _store() tries
 * the server first and falls back to the local outbox, which send_kept() sends before newer
 * records. _server_ready() and _server_lost() share _next_server_try, so a dead server is not
 * tried at every record. RecorderThread queues its calls to a worker object, on whose thread the
 * one Recorder is created, used and destroyed.
 */
#include "history/history_recorder.h"

#include "support/clock.h"
#include "support/logging.h"

namespace history {
namespace {

const tw::Logger logger(QStringLiteral("History"));

}  // namespace

// _local reads the member _settings, since the parameter has been moved from by then. This relies
// on _settings being declared before _local.
Recorder::Recorder(Settings settings, WarningSink warn)
    : _settings(std::move(settings)), _warn(std::move(warn)), _local(Database::sqlite(_settings.local_file)) {
    if (_settings.server) _server.emplace(Database::server(*_settings.server));
}

Recorder::~Recorder() = default;

void Recorder::_warn_once(const QString& topic, const QString& text) {
    // The "server" topic is cleared when the server opens again; "local" stays for the life of the
    // recorder.
    if (_warned.contains(topic)) return;
    _warned.insert(topic);
    logger.warning(text);
    if (_warn) _warn(text);
}

QUuid Recorder::begin(Record record) {
    // The id is the key in _running, so it must be set before the insert. One chosen by
    // RecorderThread::begin() is kept.
    if (record.id.isNull()) record.id = QUuid::createUuid();
    if (!record.started.isValid()) record.started = QDateTime::currentDateTimeUtc();
    record.station = _settings.station;
    record.operator_name = _settings.operator_name;
    record.program_version = _settings.program_version;
    _running.insert(record.id, record);
    _store(record);
    return record.id;
}

void Recorder::finish(const QUuid& id, const Completion& completion) {
    // A second finish() with the same id also ends here, because the first one erased the entry.
    const auto it = _running.find(id);
    if (it == _running.end()) return;
    // Copied before the erase, which invalidates the iterator.
    Record record = *it;
    _running.erase(it);
    record.ended = QDateTime::currentDateTimeUtc();
    record.result = completion.result;
    // The cause and the versions after are taken over even when empty; only an empty
    // versions_before means keep the old value.
    record.cause = completion.cause;
    if (!completion.versions_before.isEmpty()) record.versions_before = completion.versions_before;
    record.versions_after = completion.versions_after;
    _store(record);
}

void Recorder::_store(const Record& record) {
    if (!_server) {
        _to_local(record, Database::Table::History);
        return;
    }
    if (_to_server(record)) return;
    _to_local(record, Database::Table::Outbox);
}

void Recorder::_to_local(const Record& record, Database::Table table) {
    if (_local.put(record, table)) return;
    _warn_once(QStringLiteral("local"),
               QStringLiteral("Update history: cannot write %1 (%2); the update goes on without this record")
                   .arg(_local.where(), _local.error()));
}

bool Recorder::_server_ready() {
    // An open connection is not probed here. A loss shows when the next put fails, and that calls
    // _server_lost().
    if (_server->is_open()) return true;
    // After a failure at 100 s, calls before 130 s return at once and their records go to the
    // outbox.
    if (tw::clock().now() < _next_server_try) return false;
    if (_server->open()) {
        logger.info(QStringLiteral("Update history on %1").arg(_server->where()));
        _warned.remove(QStringLiteral("server"));  // a later loss is news again
        return true;
    }
    _server_lost(QStringLiteral("cannot be used"));
    return false;
}

void Recorder::_server_lost(const QString& how) {
    // Closing makes is_open() false, so the next _server_ready() goes through the wait and a fresh
    // open instead of reusing the broken connection.
    _server->close();
    _next_server_try = tw::clock().now() + SERVER_RETRY;
    _warn_once(QStringLiteral("server"),
               QStringLiteral("Update history: the server %1 %2 (%3); records are kept in %4 and sent when it answers")
                   .arg(_server->where(), how, _server->error(), _local.where()));
}

bool Recorder::_to_server(const Record& record) {
    if (!_server_ready()) return false;
    // What waited in the outbox goes first, so a later record never meets an older copy of itself.
    send_kept();
    // Sending the outbox may itself have lost the server. This record then joins the outbox behind
    // the ones still waiting.
    if (!_server->is_open()) return false;
    if (_server->put(record)) return true;
    _server_lost(QStringLiteral("failed"));
    return false;
}

int Recorder::send_kept() {
    // When called from _to_server() the connection is already open, so this second check costs
    // nothing.
    if (!_server || !_server_ready()) return 0;
    const std::optional<QList<Record>> kept = _local.find({}, Database::Table::Outbox);
    if (!kept) return 0;  // no outbox to read: nothing was kept there either
    int sent = 0;
    // Oldest first, as they were written.
    for (auto it = kept->crbegin(); it != kept->crend(); ++it) {
        // Stopping at the first failure leaves this record and all newer ones in the outbox, in
        // order, for the next try.
        if (!_server->put(*it)) {
            _server_lost(QStringLiteral("failed"));
            break;
        }
        // Removed only after the server took it: if the program ends between the two steps, the
        // record is sent twice rather than lost.
        _local.remove_sent(*it);
        ++sent;
    }
    if (sent > 0)
        logger.info(QStringLiteral("Update history: sent %1 kept record(s) to %2").arg(sent).arg(_server->where()));
    return sent;
}

std::optional<QList<Record>> Recorder::find(const Filter& filter, QString* error) {
    Database* db = &_local;
    if (_server) {
        // Zero cancels any wait still running. If this attempt fails too, _server_lost() starts a
        // new one.
        _next_server_try = tw::Seconds{0};  // a question is answered now or not at all
        if (!_server_ready()) {
            if (error)
                *error =
                    QStringLiteral("the history server %1 cannot be used: %2").arg(_server->where(), _server->error());
            return std::nullopt;
        }
        // Sent before the query, so that records from a time without the server are part of the
        // answer.
        send_kept();
        db = &*_server;
    }
    std::optional<QList<Record>> records = db->find(filter);
    if (!records && error) *error = QStringLiteral("%1: %2").arg(db->where(), db->error());
    return records;
}

// ---- On a thread of its own ------------------------------------------------------------------

RecorderThread::RecorderThread(Settings settings, QObject* parent)
    : QObject(parent), _settings(std::move(settings)), _recorder(std::make_shared<std::unique_ptr<Recorder>>()) {
    _thread.setObjectName(QStringLiteral("history"));
    // It has no parent, because Qt does not move an object with a parent to another thread.
    _worker = new QObject;
    _worker->moveToThread(&_thread);
    connect(&_thread, &QThread::finished, _worker, &QObject::deleteLater);
    _thread.start();
}

RecorderThread::~RecorderThread() {
    // Queued after every call made so far: the recorder (and its connections) ends on its thread.
    QMetaObject::invokeMethod(_worker, [recorder = _recorder] {
        recorder->reset();
        QThread::currentThread()->quit();
    });
    // Destroying a QThread that is still running aborts the program, so the members may go only
    // after this.
    _thread.wait();
}

void RecorderThread::_post(std::function<void(Recorder&)> work) {
    // The worker lives on another thread, so the call is queued and runs in posting order. The
    // first one creates the Recorder there; the shared pointer lets each queued call reach the
    // same slot, which is empty until then. The settings are copied so that the worker does not
    // read the member.
    QMetaObject::invokeMethod(_worker, [this, recorder = _recorder, settings = _settings, work = std::move(work)] {
        if (!*recorder) {
            // `this` outlives the thread (its destructor waits), so the warning may go through it.
            *recorder = std::make_unique<Recorder>(settings, [this](const QString& text) {
                QMetaObject::invokeMethod(
                    this, [this, text] { emit warning(text); }, Qt::QueuedConnection);
            });
        }
        work(**recorder);
    });
}

QUuid RecorderThread::begin(Record record) {
    // Filled in here and not left to Recorder::begin(), so the caller gets the id at once and the
    // start time is that of the call, not of the moment the worker reaches it.
    if (record.id.isNull()) record.id = QUuid::createUuid();
    if (!record.started.isValid()) record.started = QDateTime::currentDateTimeUtc();
    const QUuid id = record.id;
    _post([record](Recorder& r) { r.begin(record); });
    return id;
}

void RecorderThread::finish(const QUuid& id, const Completion& completion) {
    // Queued behind an earlier begin() from the same thread, so the record is in _running when
    // this runs.
    _post([id, completion](Recorder& r) { r.finish(id, completion); });
}

void RecorderThread::send_kept() {
    _post([](Recorder& r) { r.send_kept(); });
}

void RecorderThread::find(const Filter& filter, int request) {
    _post([this, filter, request](Recorder& r) {
        QString error;
        // A failed query reaches found() as an empty list; the receiver tells it from a search
        // without matches by the error text.
        const std::optional<QList<Record>> records = r.find(filter, &error);
        QMetaObject::invokeMethod(
            this,
            [this, request, list = records.value_or(QList<Record>()), error] { emit found(request, list, error); },
            Qt::QueuedConnection);
    });
}

}  // namespace history
