#pragma once
// One connection to a history database: the local SQLite file or the shared PostgreSQL server,
// with the same schema in both, created or migrated when the connection opens. Every value
// travels as a bound value; the only words pasted into SQL are this file's own.
// A Database is used on the thread that made it (a Qt SQL rule).

#include "history/history_record.h"
#include "history/history_url.h"

#include <QList>
#include <QString>
#include <chrono>
#include <optional>

namespace history {

// Which records a query wants; every field set narrows it.
struct Filter {
    QString serial;
    std::optional<QDateTime> since;
    QString result;  // a result key, UNFINISHED, or "" for any
    int limit = 0;   // 0: all
};
inline const QString UNFINISHED = QStringLiteral("unfinished");

class Database {
public:
    // The schema this program writes. A database at a newer version is refused, untouched.
    static constexpr int SCHEMA_VERSION = 2;

    enum class Table { History, Outbox };  // the outbox only in the SQLite file

    static Database sqlite(const QString& file);
    static Database server(const ServerAddress& address);
    Database(Database&& other) noexcept;
    Database& operator=(Database&&) = delete;
    Database(const Database&) = delete;
    ~Database();

    // Connects and brings the schema to SCHEMA_VERSION; false with the reason in error().
    bool open();
    bool is_open() const { return _open; }
    void close();
    QString error() const { return _error; }
    QString where() const;  // the file or the server, for messages

    // Stores the record; an existing record with that id is replaced unless it has ended (a
    // completed record is final, so a late copy of its start changes nothing).
    bool put(const Record& record, Table table = Table::History);
    // Many at once, in one transaction (all or none).
    bool put_all(const QList<Record>& records, Table table = Table::History);
    std::optional<QList<Record>> find(const Filter& filter, Table table = Table::History);
    // Removes an outbox record, only while it still is as `sent` (its end may have come since).
    bool remove_sent(const Record& sent);
    std::optional<int> schema_version();

    // The schema steps, for the tests of migration: step n brings version n-1 to n.
    static QStringList schema_step(int version, bool sqlite);

private:
    Database(bool sqlite, QString connection);
    bool _exec(const QString& sql);
    bool _fail(const QString& what, const QString& reason);
    bool _migrate();
    bool _use_wal();
    static constexpr int WAL_SWITCH_ATTEMPTS = 500;
    static constexpr std::chrono::milliseconds WAL_SWITCH_RETRY{20};

    bool _sqlite;
    QString _connection;  // Qt SQL connection name, unique
    QString _where;
    QString _error;
    bool _open = false;
};

}  // namespace history
