/*
 * Stores update records in a SQLite file or on a PostgreSQL server through the same statements,
 * with the differences kept to connecting, locking and transactions. The factories only register a
 * named Qt SQL connection. open() connects, sets up the session and migrates the schema; put(),
 * put_all(), find() and remove_sent() call it first, so they also connect on demand. Rows pass
 * through values_of() and record_of(), which both depend on the order of COLUMNS. A failed step
 * leaves its reason in _error through _fail().
 */
#include "history/history_database.h"

#include <QAtomicInt>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include "support/clock.h"

namespace history {
namespace {

// The order is a contract: values_of() must list its values in the same order, and record_of()
// reads by position (2 is ended_at, 15 is result, 16 is cause). A column inserted in the middle
// shifts the positions after it, so the three must change together.
const QStringList COLUMNS{"id",
                          "started_at",
                          "ended_at",
                          "station",
                          "operator",
                          "program_version",
                          "serial",
                          "port",
                          "written",
                          "file_name",
                          "file_sha256",
                          "image_hash",
                          "image_version",
                          "versions_before",
                          "versions_after",
                          "result",
                          "cause"};

// Held by whoever migrates a server's schema, so that stations starting together do it once.
constexpr int SERVER_SCHEMA_LOCK = 0x7457'4853;  // "tWHS"

QString table_name(Database::Table table) {
    return table == Database::Table::Outbox ? QStringLiteral("outbox") : QStringLiteral("update_history");
}

// Qt finds connections by name across the whole process, and adding one under a name in use
// replaces the older connection. The counter gives tw_history_0, tw_history_1 and so on; it is
// atomic because databases may be made on different threads.
QString new_connection_name() {
    static QAtomicInt counter;
    return QStringLiteral("tw_history_%1").arg(counter.fetchAndAddRelaxed(1));
}

// The null carries the string type, so it binds as a NULL text value. NULL has a meaning in these
// columns: no end yet, or no result yet.
QVariant text_or_null(const std::optional<QString>& text) {
    return text ? QVariant(*text) : QVariant(QMetaType::fromType<QString>());
}

// A null QString binds as SQL NULL; the text columns hold '' instead.
QVariant text(const QString& value) { return value.isNull() ? QVariant(QString(QLatin1String(""))) : QVariant(value); }

QList<QVariant> values_of(const Record& r) {
    // The id is the key that put() conflicts on and remove_sent() matches as text, so both have to
    // write it in this same form without braces.
    return {r.id.toString(QUuid::WithoutBraces),
            time_text(r.started),
            text_or_null(r.ended ? std::optional(time_text(*r.ended)) : std::nullopt),
            text(r.station),
            text(r.operator_name),
            text(r.program_version),
            text(r.serial),
            text(r.port),
            text(r.written),
            text(r.file_name),
            text(r.file_sha256),
            text(r.image_hash),
            text(r.image_version),
            text(r.versions_before),
            text(r.versions_after),
            text_or_null(r.result ? std::optional(result_key(*r.result)) : std::nullopt),
            text(r.cause)};
}

Record record_of(const QSqlQuery& q) {
    const auto at = [&q](int column) { return q.value(column).toString(); };
    Record r{.id = QUuid::fromString(at(0)),
             .started = time_from_text(at(1)),
             .ended = std::nullopt,
             .station = at(3),
             .operator_name = at(4),
             .program_version = at(5),
             .serial = at(6),
             .port = at(7),
             .written = at(8),
             .file_name = at(9),
             .file_sha256 = at(10),
             .image_hash = at(11),
             .image_version = at(12),
             .versions_before = at(13),
             .versions_after = at(14),
             .result = std::nullopt,
             .cause = at(16)};
    // NULL must stay an absent value here. Parsing its empty text instead would make an unfinished
    // record look ended.
    if (!q.value(2).isNull()) r.ended = time_from_text(at(2));
    if (!q.value(15).isNull()) r.result = result_from_key(at(15));
    return r;
}

QString table_ddl(const QString& table) {
    QStringList columns{QStringLiteral("id TEXT PRIMARY KEY"), QStringLiteral("started_at TEXT NOT NULL"),
                        QStringLiteral("ended_at TEXT")};
    // The first three columns are spelled out above, hence mid(3). An existing table is left as it
    // is by IF NOT EXISTS, so a name added to COLUMNS does not reach it from here, while a new
    // database gets that column already in step 1.
    for (const QString& c : COLUMNS.mid(3))
        columns << (c == QLatin1String("result") ? QStringLiteral("result TEXT")
                                                 : QStringLiteral("%1 TEXT NOT NULL DEFAULT ''").arg(c));
    return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)").arg(table, columns.join(QStringLiteral(", ")));
}

}  // namespace

Database::Database(bool sqlite, QString connection) : _sqlite(sqlite), _connection(std::move(connection)) {}

// Taking the connection name leaves the source empty, and its destructor then returns early.
// Otherwise it would remove the connection that the new object now uses.
Database::Database(Database&& other) noexcept
    : _sqlite(other._sqlite),
      _connection(std::exchange(other._connection, QString())),
      _where(other._where),
      _error(other._error),
      _open(std::exchange(other._open, false)) {}

Database::~Database() {
    if (_connection.isEmpty()) return;
    // close() holds its QSqlDatabase handle in a local that is gone when it returns. Qt wants no
    // handle or query left on a connection when it is removed.
    close();
    QSqlDatabase::removeDatabase(_connection);
}

Database Database::sqlite(const QString& file) {
    Database db(true, new_connection_name());
    db._where = file;
    QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), db._connection);
    c.setDatabaseName(file);
    // Other processes (the window, CLI runs) write to the same file: wait for their locks.
    c.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000"));
    return db;
}

Database Database::server(const ServerAddress& address) {
    Database db(false, new_connection_name());
    db._where = address.text();
    QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), db._connection);
    c.setHostName(address.host);
    c.setPort(address.port);
    c.setUserName(address.user);
    c.setDatabaseName(address.database);
    // No password here: libpq reads PGPASSWORD, ~/.pgpass or the service file itself.
    c.setConnectOptions(QStringLiteral("connect_timeout=5;application_name=trailwren"));
    return db;
}

QString Database::where() const { return _where; }

// Returns false in each case, so a caller can record the reason and fail in one statement.
// simplified() folds a driver's message of several lines into one; with no reason given, only
// `what` is kept.
bool Database::_fail(const QString& what, const QString& reason) {
    _error = reason.simplified().isEmpty() ? what : QStringLiteral("%1: %2").arg(what, reason.simplified());
    return false;
}

bool Database::_exec(const QString& sql) {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    if (q.exec(sql)) return true;
    return _fail(QStringLiteral("cannot prepare the history tables"), q.lastError().text());
}

bool Database::open() {
    if (_open) return true;
    _error.clear();
    // The false keeps Qt from opening the connection merely by looking it up. Opening is left to
    // c.open() below, where a failure is reported.
    QSqlDatabase c = QSqlDatabase::database(_connection, false);
    if (!c.isValid())
        return _fail(QStringLiteral("no database driver for %1").arg(_sqlite ? "SQLite" : "PostgreSQL"),
                     QSqlDatabase::drivers().isEmpty() ? QString()
                                                       : QStringLiteral("have ") + QSqlDatabase::drivers().join(", "));
    if (_sqlite) {
        const QFileInfo file(_where);
        // SQLite creates a missing file but not the folders above it.
        if (!QDir().mkpath(file.absolutePath()))
            return _fail(QStringLiteral("cannot create the folder %1").arg(file.absolutePath()), {});
    }
    if (!c.open()) return _fail(QStringLiteral("cannot open the history database"), c.lastError().text());
    _open = true;
    if (_sqlite) {
        // The journal switch is also the first statement that reads the file, so a file that is no
        // SQLite database is reported here rather than by c.open().
        if (!_use_wal()) {
            close();
            return false;
        }
        // In WAL mode NORMAL does not sync at each commit: a power cut may lose the latest commits
        // but does not corrupt the file.
        QSqlQuery(c).exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    } else {
        // "relation already exists, skipping" and the like are no news to the user.
        QSqlQuery(c).exec(QStringLiteral("SET client_min_messages TO warning"));
    }
    if (!_migrate()) {
        close();
        return false;
    }
    return true;
}

bool Database::_use_wal() {
    // WAL: readers never wait for a writer, and a commit costs little. Several processes that
    // meet a new file at once race to switch it, and SQLite answers the losers "locked" without
    // waiting (its busy timeout does not cover this switch): they try again.
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    for (int attempt = 0;; ++attempt) {
        if (q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) && q.next()) break;
        const QString reason = q.lastError().text();
        const bool busy = reason.contains(QLatin1String("locked")) || reason.contains(QLatin1String("busy"));
        // Only a locked or busy answer is tried again. The last try is attempt 500, after 500
        // pauses of 20 ms, so the pauses add up to 10 s at most; they block the calling thread.
        if (!busy || attempt >= WAL_SWITCH_ATTEMPTS)
            return _fail(QStringLiteral("not a usable SQLite database"), reason);
        tw::clock().sleep(WAL_SWITCH_RETRY);
    }
    const QString mode = q.value(0).toString();
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0) return true;
    return _fail(QStringLiteral("not a usable SQLite database"), QStringLiteral("journal mode stays %1").arg(mode));
}

// The connection stays registered under its name, so open() can connect again later. Only the
// destructor removes it.
void Database::close() {
    if (_connection.isEmpty()) return;
    QSqlDatabase c = QSqlDatabase::database(_connection, false);
    if (c.isOpen()) c.close();
    _open = false;
}

// Returns the statements that bring version - 1 to `version`, or an empty list for an unknown
// version. A database already at or past a step never runs it again, so a later change to the
// schema needs a new step and a higher SCHEMA_VERSION.
QStringList Database::schema_step(int version, bool sqlite) {
    switch (version) {
        case 1: {
            QStringList step{table_ddl(QStringLiteral("update_history"))};
            if (sqlite) step << table_ddl(QStringLiteral("outbox"));
            return step;
        }
        case 2:
            // The window's table and `history --serial` look up one tracker's newest records.
            return {QStringLiteral("CREATE INDEX IF NOT EXISTS update_history_serial_time "
                                   "ON update_history (serial, started_at)"),
                    QStringLiteral("CREATE INDEX IF NOT EXISTS update_history_time ON update_history (started_at)")};
        default:
            return {};
    }
}

// Empty both when the query fails, as on a closed connection, and when the table has no row. It
// does not open the database itself.
std::optional<int> Database::schema_version() {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    if (!q.exec(QStringLiteral("SELECT version FROM history_schema")) || !q.next()) return std::nullopt;
    return q.value(0).toInt();
}

// Creates the version table if needed, reads the version, runs the missing steps and records the
// new version, all in one transaction. A failure part way therefore leaves the old version
// together with the old tables.
bool Database::_migrate() {
    QSqlDatabase c = QSqlDatabase::database(_connection, false);
    // One writer migrates; the others wait, then find the work done.
    if (_sqlite) {
        // IMMEDIATE takes the write lock before the version is read, so no other process can
        // migrate between the reading and the steps. A plain BEGIN would wait with the lock until
        // the first write.
        if (!_exec(QStringLiteral("BEGIN IMMEDIATE"))) return false;
    } else {
        if (!c.transaction()) return _fail(QStringLiteral("cannot start a transaction"), c.lastError().text());
        QSqlQuery lock(c);
        // The lock belongs to the transaction: commit or rollback releases it, so there is no
        // unlock call.
        lock.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(?)"));
        lock.addBindValue(SERVER_SCHEMA_LOCK);
        if (!lock.exec()) {
            c.rollback();
            return _fail(QStringLiteral("cannot lock the history schema"), lock.lastError().text());
        }
    }
    const auto rollback = [&] {
        if (_sqlite) QSqlQuery(c).exec(QStringLiteral("ROLLBACK"));
        else c.rollback();
        return false;
    };
    if (!_exec(QStringLiteral("CREATE TABLE IF NOT EXISTS history_schema (version INTEGER NOT NULL)")))
        return rollback();
    std::optional<int> version = schema_version();
    // The table was just created and is empty. The row is inserted now because the UPDATE further
    // down needs one to change.
    if (!version) {
        QSqlQuery insert(c);
        if (!insert.exec(QStringLiteral("INSERT INTO history_schema (version) VALUES (0)"))) {
            _fail(QStringLiteral("cannot prepare the history tables"), insert.lastError().text());
            return rollback();
        }
        version = 0;
    }
    // This comes before the steps and the UPDATE, which would otherwise work on tables this
    // program does not know. A stored 3 against SCHEMA_VERSION 2 is refused.
    if (*version > SCHEMA_VERSION) {
        _fail(QStringLiteral("the history database has schema version %1, newer than this program knows (%2); "
                             "nothing is written to it: update trailwren-desktop")
                  .arg(*version)
                  .arg(SCHEMA_VERSION),
              {});
        return rollback();
    }
    // From version 0 this runs steps 1 and 2, from version 1 only step 2. At version 2 neither the
    // loop nor the UPDATE does anything.
    for (int step = *version + 1; step <= SCHEMA_VERSION; ++step) {
        for (const QString& sql : schema_step(step, _sqlite))
            if (!_exec(sql)) return rollback();
    }
    if (*version < SCHEMA_VERSION) {
        QSqlQuery update(c);
        update.prepare(QStringLiteral("UPDATE history_schema SET version = ?"));
        update.addBindValue(SCHEMA_VERSION);
        if (!update.exec()) {
            _fail(QStringLiteral("cannot record the schema version"), update.lastError().text());
            return rollback();
        }
    }
    if (_sqlite) return _exec(QStringLiteral("COMMIT")) || rollback();
    if (!c.commit()) {
        _fail(QStringLiteral("cannot commit the history schema"), c.lastError().text());
        return rollback();
    }
    return true;
}

bool Database::put(const Record& record, Table table) {
    if (!open()) return false;
    const QString name = table_name(table);
    QStringList marks, updates;
    for (const QString& c : COLUMNS) {
        marks << QStringLiteral("?");
        if (c != QLatin1String("id")) updates << QStringLiteral("%1 = excluded.%1").arg(c);
    }
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    // One statement covers both insert and update, with `excluded` standing for the row offered. A
    // start is inserted with ended_at NULL, and the finished record then replaces it. If the start
    // arrives again, the WHERE finds ended_at set and the row stays; that still counts as success
    // and returns true.
    q.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) ON CONFLICT (id) DO UPDATE SET %4 "
                             "WHERE %1.ended_at IS NULL")
                  .arg(name, COLUMNS.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")),
                       updates.join(QStringLiteral(", "))));
    for (const QVariant& v : values_of(record)) q.addBindValue(v);
    if (q.exec()) return true;
    return _fail(QStringLiteral("cannot store the record"), q.lastError().text());
}

bool Database::put_all(const QList<Record>& records, Table table) {
    if (!open()) return false;
    QSqlDatabase c = QSqlDatabase::database(_connection, false);
    if (_sqlite ? !_exec(QStringLiteral("BEGIN IMMEDIATE")) : !c.transaction())
        return _fail(QStringLiteral("cannot start a transaction"), c.lastError().text());
    for (const Record& r : records) {
        // put() calls open() again, which returns at once while the connection is open, so its
        // insert runs inside this transaction.
        if (put(r, table)) continue;
        const QString error = _error;
        if (_sqlite) QSqlQuery(c).exec(QStringLiteral("ROLLBACK"));
        else c.rollback();
        _error = error;
        return false;
    }
    if (_sqlite ? _exec(QStringLiteral("COMMIT")) : c.commit()) return true;
    return _fail(QStringLiteral("cannot commit the records"), c.lastError().text());
}

// Returns nullopt on failure and an empty list when nothing matches. Each condition adds its value
// in the same step, so the values stay in the order of the question marks; LIMIT comes last in
// both.
std::optional<QList<Record>> Database::find(const Filter& filter, Table table) {
    if (!open()) return std::nullopt;
    QStringList conditions;
    QList<QVariant> values;
    if (!filter.serial.isEmpty()) {
        conditions << QStringLiteral("serial = ?");
        values << filter.serial;
    }
    if (filter.since) {
        // This compares text, so it is right only as long as time_text() writes times in a form
        // that sorts by time. The ordering by started_at below relies on the same.
        conditions << QStringLiteral("started_at >= ?");
        values << time_text(*filter.since);
    }
    if (filter.result == UNFINISHED) {
        conditions << QStringLiteral("result IS NULL");
    } else if (!filter.result.isEmpty()) {
        conditions << QStringLiteral("result = ?");
        values << filter.result;
    }
    QString sql = QStringLiteral("SELECT %1 FROM %2").arg(COLUMNS.join(QStringLiteral(", ")), table_name(table));
    if (!conditions.isEmpty()) sql += QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    // The id breaks ties between equal start times, so a limited query picks the same records each
    // time.
    sql += QStringLiteral(" ORDER BY started_at DESC, id");
    if (filter.limit > 0) {
        sql += QStringLiteral(" LIMIT ?");
        values << filter.limit;
    }
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    // The rows are read once from first to last, so the driver need not keep them for going back.
    q.setForwardOnly(true);
    q.prepare(sql);
    for (const QVariant& v : values) q.addBindValue(v);
    if (!q.exec()) {
        _fail(QStringLiteral("cannot read the history"), q.lastError().text());
        return std::nullopt;
    }
    QList<Record> records;
    while (q.next()) records << record_of(q);
    return records;
}

bool Database::remove_sent(const Record& sent) {
    if (!open()) return false;
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    // The state of ended_at tells whether the row is still the one sent. If a start was sent and
    // its end has since replaced it in the outbox, the delete matches no row and the finished
    // record stays to be sent. Matching nothing also returns true.
    q.prepare(sent.ended ? QStringLiteral("DELETE FROM outbox WHERE id = ? AND ended_at IS NOT NULL")
                         : QStringLiteral("DELETE FROM outbox WHERE id = ? AND ended_at IS NULL"));
    q.addBindValue(sent.id.toString(QUuid::WithoutBraces));
    if (q.exec()) return true;
    return _fail(QStringLiteral("cannot clear the outbox"), q.lastError().text());
}

}  // namespace history
