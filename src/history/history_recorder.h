#pragma once
// Writes the update history: the start of each operation and then its end. With only a local
// file the records go there; with a server they go to the server, and while it cannot be
// reached into the local file's outbox, which is sent on at the next write the server answers
// (the same record id makes a second copy harmless). Nothing here fails an update: a history
// that cannot be written is a warning, and the operation goes on.
// A Recorder is used on one thread; RecorderThread gives it a thread of its own.

#include "history/history_database.h"
#include "history/history_settings.h"
#include "support/clock.h"

#include <QHash>
#include <QObject>
#include <QThread>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace history {

class Recorder {
public:
    using WarningSink = std::function<void(const QString& text)>;

    explicit Recorder(Settings settings, WarningSink warn = {});
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Stores the start of an operation: fills in the id (when null), the start time (when
    // invalid), the station, operator and program version. Returns the id.
    QUuid begin(Record record);
    // Completes the record begun with `id` (ignored when unknown).
    void finish(const QUuid& id, const Completion& completion);

    // Sends what the outbox holds to the server; the number of records sent.
    int send_kept();
    // The history, newest first: from the server when one is set (after sending the outbox),
    // else from the local file. nullopt with the reason in `error`.
    std::optional<QList<Record>> find(const Filter& filter, QString* error);

    const Settings& settings() const { return _settings; }
    // After a failed server attempt, the wait before the next one (a dead host costs a timeout).
    static constexpr std::chrono::seconds SERVER_RETRY{30};

private:
    void _store(const Record& record);
    bool _to_server(const Record& record);
    void _to_local(const Record& record, Database::Table table);
    bool _server_ready();
    // Each kind of trouble ("local", "server") is told once, not at every record.
    void _warn_once(const QString& topic, const QString& text);
    void _server_lost(const QString& how);  // closes, waits SERVER_RETRY, warns

    Settings _settings;
    WarningSink _warn;
    Database _local;
    std::optional<Database> _server;
    tw::Seconds _next_server_try{0};  // on tw::clock().now()
    QHash<QUuid, Record> _running;
    QSet<QString> _warned;
};

// A Recorder on its own thread, for callers that must not wait for a database (the window, the
// fleet update): every call returns at once; the writes keep their order. Destroying it waits
// until the calls made have been carried out.
class RecorderThread : public QObject {
    Q_OBJECT
public:
    explicit RecorderThread(Settings settings, QObject* parent = nullptr);
    ~RecorderThread() override;

    const Settings& settings() const { return _settings; }
    QUuid begin(Record record);
    void finish(const QUuid& id, const Completion& completion);
    // The answer comes as found(), with the same `request`.
    void find(const Filter& filter, int request = 0);
    // Sends what the outbox holds, when the server answers.
    void send_kept();

signals:
    void warning(const QString& text);
    void found(int request, const QList<history::Record>& records, const QString& error);

private:
    void _post(std::function<void(Recorder&)> work);

    Settings _settings;
    QThread _thread;
    QObject* _worker = nullptr;  // lives on _thread
    std::shared_ptr<std::unique_ptr<Recorder>> _recorder;
};

}  // namespace history
