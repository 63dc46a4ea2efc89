// The update history in its local SQLite file: records begun and completed, the schema created
// and migrated, a newer schema refused, a file that cannot be used (not SQLite, read-only)
// turning into a warning while the update runs, several processes writing at once, text that
// looks like SQL kept as text, and the CLI's history command and write-command records.

#include "history/history_database.h"
#include "history/history_recorder.h"
#include "history/history_table.h"
#include "support/cli_run.h"
#include "support/sim_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using history::Database;
using history::Record;
using history::Result;

namespace {

// With `server` empty the recorder keeps records in the local file's main history; the outbox test
// sets `server` on a copy of these settings. The station, operator and program version are what
// the recorder is expected to stamp on a record that leaves them unset.
history::Settings local_settings(const QString& file) {
    return {.local_file = file,
            .server = std::nullopt,
            .station = QStringLiteral("bench-3"),
            .operator_name = QStringLiteral("Ana"),
            .program_version = QStringLiteral("2.0.1")};
}

// `versions_before` stays empty here, so a test that checks it has to build its own `Completion`.
history::Completion completion(Result result, const QString& cause = {}, const QString& after = {}) {
    return {.result = result, .cause = cause, .versions_before = {}, .versions_after = after};
}

// Each call opens a `Database` of its own, so a test sees what has reached the file and not what
// the recorder holds in memory. A failed `find` reads as an empty list; a check for one or more
// records therefore also proves that the read worked.
QList<Record> all(const QString& file, const history::Filter& filter = {}) {
    Database db = Database::sqlite(file);
    return db.find(filter).value_or(QList<Record>());
}

// For tests that call `Database::put` or `to_csv` directly: without a recorder, nothing else fills
// the id and the start time. `ended` and `result` are left unset, which is the state of an
// unfinished record.
Record stamped(const QDateTime& started) {
    Record r;
    r.id = QUuid::createUuid();
    r.started = started;
    return r;
}

// Text that breaks pasted SQL, quoting or a CSV line.
const QString NASTY = QStringLiteral("TW'7\"; DROP TABLE update_history; --,\n\\x");

}  // namespace

// Qt Test runs the private slots as tests; a slot with the suffix `_data` supplies the rows for
// the slot of the same name.
class TestHistorySqlite : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test and again before each data row. Assigning the new folder
    // destroys the previous `QTemporaryDir`, which deletes the old folder with its files.
    void init() {
        _dir = std::make_unique<QTemporaryDir>();  // every test on files of its own
        QVERIFY(_dir->isValid());
    }

    void record_begun_then_completed();
    void values_with_quotes_and_sql_are_stored_as_text();
    void completed_record_is_final();
    void filters_newest_first();
    void schema_created_then_migrated_from_version_1();
    void newer_schema_refused_and_nothing_written();
    void unusable_file_warns_and_goes_on_data();
    void unusable_file_warns_and_goes_on();
    void unreachable_server_keeps_records_in_the_outbox();
    void eight_processes_write_at_once();
    void server_address_data();
    void server_address();
    void csv_quotes_what_needs_it();
    void cli_history_filters_and_formats();
    void cli_upload_is_recorded_and_runs_when_the_history_cannot_be_written();

private:
    // Only builds the path. No file exists until a test or a `Database` creates it, so a test
    // decides itself whether it starts with a missing, a valid or a broken file.
    QString file(const QString& name = QStringLiteral("history.sqlite")) const { return _dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> _dir;
};

void TestHistorySqlite::record_begun_then_completed() {
    history::Recorder recorder(local_settings(file()));
    Record started;
    started.serial = QStringLiteral("TW000077");
    started.port = QStringLiteral("/dev/ttyUSB0");
    started.written = QStringLiteral("device firmware");
    started.file_name = QStringLiteral("app_2.0.1.bin");
    // The returned id is the only link between the two halves of a record: `finish` takes it to
    // find what `begin` stored.
    const QUuid id = recorder.begin(started);
    QVERIFY(!id.isNull());

    // Until its end the record says it never ended (a crash leaves it so).
    QList<Record> stored = all(file());
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored[0].id, id);
    QVERIFY(!stored[0].ended);
    QVERIFY(!stored[0].result);
    // These three were not set on `started`; they come from the settings given to the recorder.
    QCOMPARE(stored[0].station, QStringLiteral("bench-3"));
    QCOMPARE(stored[0].operator_name, QStringLiteral("Ana"));
    QCOMPARE(stored[0].program_version, QStringLiteral("2.0.1"));
    // `UNFINISHED` goes into the result filter but is not a stored result: it selects records
    // whose result is still missing.
    QCOMPARE(all(file(), {.serial = {}, .since = {}, .result = history::UNFINISHED, .limit = 0}).size(), 1);

    recorder.finish(id, {.result = Result::Failed,
                         .cause = QStringLiteral("No answer"),
                         .versions_before = QStringLiteral("device_fw 1.0.0"),
                         .versions_after = QStringLiteral("device_fw 1.0.0")});
    stored = all(file());
    // Still one record: the end has to update the row written by `begin`, not add a second one.
    QCOMPARE(stored.size(), 1);
    QVERIFY(stored[0].ended);
    // Not a strict comparison, since a test this fast can begin and end within the same clock
    // tick.
    QVERIFY(*stored[0].ended >= stored[0].started);
    QCOMPARE(stored[0].result, std::optional(Result::Failed));
    QCOMPARE(stored[0].cause, QStringLiteral("No answer"));
    QCOMPARE(stored[0].versions_before, QStringLiteral("device_fw 1.0.0"));
    // The completion carries no file name, so this proves that writing the end leaves the fields
    // from the start in place.
    QCOMPARE(stored[0].file_name, QStringLiteral("app_2.0.1.bin"));
    QVERIFY(all(file(), {.serial = {}, .since = {}, .result = history::UNFINISHED, .limit = 0}).isEmpty());
}

void TestHistorySqlite::values_with_quotes_and_sql_are_stored_as_text() {
    history::Recorder recorder(local_settings(file()));
    Record r;
    r.serial = NASTY;
    r.file_name = NASTY + QStringLiteral(".bin");
    // If this were pasted between quotes, its `')` would close the value and the list, and the
    // DELETE would run as a statement of its own.
    r.image_version = QStringLiteral("1.0'); DELETE FROM update_history; --");
    const QUuid id = recorder.begin(r);
    // The end is written by a separate step from the start, so the cause and the versions need the
    // same hostile text as the fields given to `begin`.
    recorder.finish(id, completion(Result::Failed, NASTY, QStringLiteral("device_fw 'x'")));
    recorder.begin(Record{});  // a second record, which a pasted DELETE would take away

    QCOMPARE(all(file()).size(), 2);
    // Here the text is a search value: the filter has to treat it as data as well, and match the
    // one record that holds exactly this serial.
    const QList<Record> found = all(file(), {.serial = NASTY, .since = {}, .result = {}, .limit = 0});
    QCOMPARE(found.size(), 1);
    QCOMPARE(found[0].serial, NASTY);
    QCOMPARE(found[0].file_name, NASTY + QStringLiteral(".bin"));
    QCOMPARE(found[0].image_version, r.image_version);
    QCOMPARE(found[0].cause, NASTY);
    QCOMPARE(found[0].versions_after, QStringLiteral("device_fw 'x'"));
}

void TestHistorySqlite::completed_record_is_final() {
    // The outbox may hold a copy of a record's start after its end has reached the database:
    // the late copy changes nothing.
    Database db = Database::sqlite(file());
    Record r = stamped(QDateTime::currentDateTimeUtc());
    // Copied after the id was set, so both versions name the same record; a new id would make the
    // puts below store two records.
    Record done = r;
    done.ended = r.started.addSecs(30);
    done.result = Result::Succeeded;
    // Start, end, start again: the first put inserts, the second completes the record, and the
    // third is the late copy that must neither add a row nor clear the result and end time.
    QVERIFY2(db.put(r), qPrintable(db.error()));
    QVERIFY(db.put(done));
    QVERIFY(db.put(r));
    const QList<Record> stored = db.find({}).value();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored[0].result, std::optional(Result::Succeeded));
    QCOMPARE(stored[0].ended, done.ended);
}

void TestHistorySqlite::filters_newest_first() {
    Database db = Database::sqlite(file());
    // A fixed UTC start makes the day offsets below exact, whatever the clock or time zone of the
    // machine.
    const QDateTime t0 = QDateTime(QDate(2026, 3, 1), QTime(8, 0), QTimeZone::utc());
    // Stores a record that began `day` days after `t0`; without a result it gets no end either, so
    // it counts as unfinished. The lambda has to return void because a failing `QVERIFY` leaves by
    // a plain `return`, here out of the lambda alone.
    const auto put = [&](const QString& serial, int day, std::optional<Result> result) {
        Record r = stamped(t0.addDays(day));
        r.serial = serial;
        r.result = result;
        if (result) r.ended = r.started.addSecs(60);
        QVERIFY(db.put(r));
    };
    put("TW1", 0, Result::Succeeded);
    put("TW2", 1, Result::Failed);
    put("TW1", 2, Result::Failed);
    put("TW1", 3, std::nullopt);
    // Turns the records found into day offsets, so one comparison checks both which records match
    // and their order. A failed query gives an empty list, which equals none of the expected ones.
    const auto days = [&](const history::Filter& f) {
        QList<int> out;
        const QList<Record> found = db.find(f).value_or(QList<Record>());
        for (const Record& r : found) out << int(t0.daysTo(r.started));
        return out;
    };
    QCOMPARE(days({}), (QList<int>{3, 2, 1, 0}));
    QCOMPARE(days({.serial = "TW1", .since = {}, .result = {}, .limit = 0}), (QList<int>{3, 2, 0}));
    // Filters combine: TW1 has days 0, 2 and 3, the failed records are days 1 and 2, and only day
    // 2 is in both.
    QCOMPARE(days({.serial = "TW1", .since = {}, .result = "failed", .limit = 0}), (QList<int>{2}));
    // The lower bound is inclusive: the record of day 1 began exactly at `t0.addDays(1)` and is
    // kept.
    QCOMPARE(days({.serial = {}, .since = t0.addDays(1), .result = {}, .limit = 0}), (QList<int>{3, 2, 1}));
    QCOMPARE(days({.serial = {}, .since = {}, .result = history::UNFINISHED, .limit = 0}), (QList<int>{3}));
    // The limit applies after sorting, so 2 keeps the newest two, days 3 and 2. The other filters
    // pass 0, which means no limit.
    QCOMPARE(days({.serial = {}, .since = {}, .result = {}, .limit = 2}), (QList<int>{3, 2}));
}

void TestHistorySqlite::schema_created_then_migrated_from_version_1() {
    // A file of the first schema, with a record in it.
    {
        // Built through plain Qt SQL and not through `Database`, whose `open` would bring the file
        // to the current version at once. The block ends the query and the handle before
        // `removeDatabase`, which warns when a connection is still in use.
        QSqlDatabase old = QSqlDatabase::addDatabase("QSQLITE", "v1");
        old.setDatabaseName(file());
        QVERIFY(old.open());
        QSqlQuery q(old);
        QVERIFY(q.exec("CREATE TABLE history_schema (version INTEGER NOT NULL)"));
        QVERIFY(q.exec("INSERT INTO history_schema (version) VALUES (1)"));
        // The statements run one by one because Qt's SQLite driver executes a single statement per
        // `exec`.
        for (const QString& sql : Database::schema_step(1, true)) QVERIFY2(q.exec(sql), qPrintable(sql));
        QVERIFY(
            q.exec("INSERT INTO update_history (id, started_at, serial) VALUES "
                   "('8a1c0c5e-0000-4000-8000-000000000001', '2026-01-02T03:04:05.000Z', 'TW000001')"));
        old.close();
    }
    QSqlDatabase::removeDatabase("v1");

    Database db = Database::sqlite(file());
    // Opening is what migrates: the file says version 1 before this call and `SCHEMA_VERSION`
    // after it.
    QVERIFY2(db.open(), qPrintable(db.error()));
    QCOMPARE(db.schema_version(), std::optional(Database::SCHEMA_VERSION));
    const QList<Record> kept = db.find({.serial = "TW000001", .since = {}, .result = {}, .limit = 0}).value();
    QCOMPARE(kept.size(), 1);
    // The old row's text `2026-01-02T03:04:05.000Z` has to come back as the same moment in UTC, so
    // the migration must keep the stored time format readable.
    QCOMPARE(kept[0].started, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), QTimeZone::utc()));
    db.close();

    // The index the serial lookups need came with the migration; a fresh file gets it too.
    for (const QString& name : {file(), file("fresh.sqlite")}) {
        // The first name is the file migrated above, the second does not exist yet and is created
        // by `open`. Both ways must end in the same schema.
        Database d = Database::sqlite(name);
        QVERIFY(d.open());
        d.close();
        QSqlDatabase check = QSqlDatabase::addDatabase("QSQLITE", "check");
        check.setDatabaseName(name);
        QVERIFY(check.open());
        QSqlQuery q(check);
        QVERIFY(q.exec("SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'update_history_serial_time'"));
        QVERIFY2(q.next(), qPrintable(name));
        // WAL mode is kept in the database file itself, so this separate connection sees the mode
        // that `Database` set.
        QVERIFY(q.exec("PRAGMA journal_mode"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("wal"));
        // An active statement would keep the database busy, so it is finished before the close.
        q.finish();
        check.close();
        // The handle shares its scope with `removeDatabase`, so it is emptied by hand first. The
        // name `check` must be free again for the next round of the loop.
        check = {};
        QSqlDatabase::removeDatabase("check");
    }
}

void TestHistorySqlite::newer_schema_refused_and_nothing_written() {
    {
        // Opened only to create a valid, empty schema; the version is then raised through a plain
        // connection, so that the version number is the sole reason for the refusal.
        Database db = Database::sqlite(file());
        QVERIFY(db.open());
    }
    {
        QSqlDatabase raw = QSqlDatabase::addDatabase("QSQLITE", "raw");
        raw.setDatabaseName(file());
        QVERIFY(raw.open());
        QVERIFY(QSqlQuery(raw).exec("UPDATE history_schema SET version = 99"));
        raw.close();
    }
    QSqlDatabase::removeDatabase("raw");

    QStringList warnings;
    history::Recorder recorder(local_settings(file()), [&](const QString& w) { warnings << w; });
    recorder.begin(Record{});
    QCOMPARE(warnings.size(), 1);
    // The `(2)` is written out, so this text has to change together with
    // `Database::SCHEMA_VERSION`.
    QVERIFY2(warnings[0].contains("schema version 99, newer than this program knows (2)"), qPrintable(warnings[0]));
    QVERIFY(warnings[0].contains(file()));

    QSqlDatabase raw = QSqlDatabase::addDatabase("QSQLITE", "raw");
    raw.setDatabaseName(file());
    QVERIFY(raw.open());
    QSqlQuery q(raw);
    // Read through a plain connection, since `Database` refuses this file. No row may have been
    // added, and the version must still be 99: writing back a lower number would hide the newer
    // schema from the program that made it.
    QVERIFY(q.exec("SELECT COUNT(*) FROM update_history"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 0);
    QVERIFY(q.exec("SELECT version FROM history_schema"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 99);
    q.finish();
    raw.close();
    raw = {};
    QSqlDatabase::removeDatabase("raw");
}

void TestHistorySqlite::unusable_file_warns_and_goes_on_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("not SQLite") << "garbage";
    QTest::newRow("read-only") << "read-only";
}

void TestHistorySqlite::unusable_file_warns_and_goes_on() {
    QFETCH(QString, kind);
    const QString path = file();
    if (kind == "garbage") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 37 bytes repeated 200 times make 7400, well past the 100-byte header of a SQLite file,
        // so the file is rejected for its content and not for being empty or short. `f` closes at
        // the end of this block, which flushes the text before the recorder opens the file.
        f.write(QByteArray("This is a text file, not a database.\n").repeated(200));
    } else {
        {
            // The file is first made a valid database, so that the permissions set below are the
            // only thing that can make the write fail.
            Database db = Database::sqlite(path);
            QVERIFY(db.open());
        }
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        // Root writes to any file: the recorder runs as "nobody" to meet the read-only file.
        QFile::setPermissions(_dir->path(), QFileDevice::Permissions(0x7755));
    }
    // Remembered before the switch: afterwards `geteuid` no longer returns 0, and the way back
    // would be skipped.
    const bool as_root = geteuid() == 0;
    if (kind == "read-only" && as_root) QCOMPARE(seteuid(65534), 0);
    QStringList warnings;
    {
        // The block destroys the recorder while the process still has the lowered rights, before
        // root is restored.
        history::Recorder recorder(local_settings(path), [&](const QString& w) { warnings << w; });
        const QUuid id = recorder.begin(Record{});
        QVERIFY(!id.isNull());  // the operation goes on with its id
        recorder.finish(id, completion(Result::Succeeded));
    }
    // Only the effective user was changed, so the process may return to root. This comes before
    // the checks, as a failing check leaves the function at once.
    if (kind == "read-only" && as_root) QCOMPARE(seteuid(0), 0);
    QCOMPARE(warnings.size(), 1);  // once, not at every write
    QVERIFY2(warnings[0].contains(path), qPrintable(warnings[0]));
    QVERIFY2(warnings[0].contains("the update goes on without this record"), qPrintable(warnings[0]));
    // The reason has to come through from SQLite into the warning; the read-only case accepts two
    // spellings of it.
    if (kind == "garbage") QVERIFY2(warnings[0].contains("not a database"), qPrintable(warnings[0]));
    else QVERIFY2(warnings[0].contains("readonly") || warnings[0].contains("read-only"), qPrintable(warnings[0]));
}

void TestHistorySqlite::unreachable_server_keeps_records_in_the_outbox() {
    history::Settings settings = local_settings(file());
    // Loopback, a port nobody listens on: refused at once.
    settings.server = std::get<history::ServerAddress>(history::parse_server_address("postgresql://tw@127.0.0.1:1/h"));
    QStringList warnings;
    history::Recorder recorder(settings, [&](const QString& w) { warnings << w; });
    // With a server set, the local file serves as the outbox. Both the start and the end fail to
    // reach the server, yet only one warning is expected for the two.
    const QUuid id = recorder.begin(Record{});
    recorder.finish(id, completion(Result::Succeeded));
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].contains("records are kept in " + file()), qPrintable(warnings[0]));

    Database db = Database::sqlite(file());
    // Without the second argument, `find` reads the main history table, which is checked to be
    // empty below.
    const QList<Record> kept = db.find({}, Database::Table::Outbox).value();
    QCOMPARE(kept.size(), 1);  // its start replaced by its end
    QCOMPARE(kept[0].id, id);
    QCOMPARE(kept[0].result, std::optional(Result::Succeeded));
    QVERIFY(db.find({}).value().isEmpty());  // the local history is not the server's
}

void TestHistorySqlite::eight_processes_write_at_once() {
    constexpr int PROCESSES = 8;
    constexpr int EACH = 500;
    std::vector<std::unique_ptr<QProcess>> writers;
    for (int i = 0; i < PROCESSES; ++i) {
        // `QProcess` can be neither copied nor moved, so the vector holds pointers.
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Each writer gets the same file, the number of records to write and a serial prefix of
        // its own, P0 to P7, by which the records are told apart afterwards.
        p->start(HISTORY_WRITER_PATH, {file(), QString(), QString::number(EACH), QStringLiteral("P%1").arg(i)});
        writers.push_back(std::move(p));
    }
    // Waiting starts only after all the writers are launched; waiting inside the first loop would
    // run them one after another and test no contention.
    for (auto& p : writers) {
        QVERIFY(p->waitForFinished(120000));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);  // no warning: no write was lost to a lock
    }
    const QList<Record> stored = all(file());
    // 8 writers with 500 records each make 4000. The distinct ids and the count per writer below
    // also rule out that a duplicate from one writer covers a loss from another.
    QCOMPARE(stored.size(), PROCESSES * EACH);
    QSet<QUuid> ids;
    QHash<QString, int> per_writer;
    for (const Record& r : stored) {
        ids.insert(r.id);
        QCOMPARE(r.result, std::optional(Result::Succeeded));
        // Takes the part of the serial before the first `-`, which is the writer's prefix.
        ++per_writer[r.serial.section('-', 0, 0)];
    }
    QCOMPARE(ids.size(), PROCESSES * EACH);
    for (int i = 0; i < PROCESSES; ++i) QCOMPARE(per_writer.value(QStringLiteral("P%1").arg(i)), EACH);
}

void TestHistorySqlite::server_address_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");  // user|host|port|db, or the error's start
    // No port in the address, so the expected 5432 is the default.
    QTest::newRow("host and database") << "postgresql://line@db.factory/history"
                                       << "line|db.factory|5432|history";
    QTest::newRow("port") << "postgres://line@10.1.2.3:6543/history"
                          << "line|10.1.2.3|6543|history";
    QTest::newRow("IPv6") << "postgresql://line@[::1]:5433/h"
                          << "line|::1|5433|h";
    // A host that is a folder has its slashes written as `%2F`, since a plain slash would end the
    // host part; the parser has to decode them.
    QTest::newRow("socket folder") << "postgresql://tw@%2Ftmp%2Fpg:55432/h"
                                   << "tw|/tmp/pg|55432|h";
    QTest::newRow("password refused") << "postgresql://line:secret@db/history"
                                      << "the history address must not hold";
    QTest::newRow("no user") << "postgresql://db/history"
                             << "the history address must read";
    QTest::newRow("no database") << "postgresql://line@db/"
                                 << "the history address must read";
    QTest::newRow("other scheme") << "mysql://line@db/history"
                                  << "the history address must read";
    // Port numbers end at 65535.
    QTest::newRow("port out of range") << "postgresql://line@db:70000/h"
                                       << "the history address has no valid port";
}

void TestHistorySqlite::server_address() {
    QFETCH(QString, url);
    QFETCH(QString, expected);
    const auto parsed = history::parse_server_address(url);
    // The parser returns either an address or an error text. A row that lands in the wrong branch
    // fails too, as an address in the joined form does not match an error's start, nor the
    // reverse.
    if (const auto* a = std::get_if<history::ServerAddress>(&parsed)) {
        // User and host go in through one `arg` call, which fills both places at once; a `%` sign
        // in the user therefore cannot be taken for a place marker when the host is inserted.
        QCOMPARE(QStringLiteral("%1|%2|%3|%4").arg(a->user, a->host).arg(a->port).arg(a->database), expected);
    } else {
        const QString error = std::get<QString>(parsed);
        QVERIFY2(error.startsWith(expected), qPrintable(error));
        // An error may be shown or logged, so it must not repeat the password from the address.
        // The word occurs only in the row with a password.
        QVERIFY(!error.contains("secret"));
    }
}

void TestHistorySqlite::csv_quotes_what_needs_it() {
    Record r = stamped(QDateTime(QDate(2026, 3, 1), QTime(8, 0), QTimeZone::utc()));
    r.serial = NASTY;
    r.file_name = QStringLiteral("plain.bin");
    const QString csv = history::to_csv({r});
    // Rows end in CR LF, while the serial holds a bare line feed, so this split does not cut
    // through the quoted field.
    const QStringList lines = csv.split("\r\n");
    QCOMPARE(lines[0], history::column_titles().join(','));
    // The field is wrapped in quotes and its inner quote doubled, so `7"` becomes `7""`; the comma
    // and the line feed stay as they are inside the quotes.
    QVERIFY2(csv.contains("\"TW'7\"\"; DROP TABLE update_history; --,\n\\x\""), qPrintable(csv));
    QVERIFY(csv.contains(",plain.bin,"));
    // The record has neither an end nor a result, and the table says so in words instead of
    // leaving the cell empty.
    QVERIFY(csv.contains(",not ended,"));
    QVERIFY(csv.endsWith("\r\n"));
}

void TestHistorySqlite::cli_history_filters_and_formats() {
    // The CLI finds the file in its data folder, as the window does.
    qputenv("XDG_DATA_HOME", _dir->path().toUtf8());
    const QString path = _dir->filePath("trailwren-desktop/history.sqlite");
    {
        // Nothing in the test creates the `trailwren-desktop` folder, so storing a record here
        // also depends on the history code making it.
        history::Recorder recorder(local_settings(path));
        Record a;
        a.serial = "TW000077";
        // `begin` runs first, as the argument that gives `finish` its id.
        recorder.finish(recorder.begin(a), completion(Result::SucceededOtherVersion, {}, "device_fw 2.0.2"));
        Record b;
        b.serial = "TW000078";
        recorder.finish(recorder.begin(b), completion(Result::Failed, "No answer"));
    }
    CliRun r = run_cli({"history", "--serial", "TW000077", "--json"});
    QCOMPARE(r.status, 0);
    const QJsonArray records = QJsonDocument::fromJson(r.out.toUtf8())["records"].toArray();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0]["serial"].toString(), QStringLiteral("TW000077"));
    // `SucceededOtherVersion` has this name in the output; scripts reading the JSON depend on it.
    QCOMPARE(records[0]["result"].toString(), QStringLiteral("other_version"));
    QCOMPARE(records[0]["station"].toString(), QStringLiteral("bench-3"));

    r = run_cli({"history", "--result", "failed", "--csv"});
    QCOMPARE(r.status, 0);
    // One line for the titles and one for the single failed record, each ended by CR LF.
    QCOMPARE(r.out.count("\r\n"), 2);
    QVERIFY(r.out.contains("TW000078") && r.out.contains("No answer") && !r.out.contains("TW000077"));

    // A search that finds nothing is a success with status 0, unlike the wrong arguments below.
    r = run_cli({"history", "--since", "2999-01-01"});
    QCOMPARE(r.status, 0);
    QVERIFY(r.out.contains("(no records)"));

    // An unreadable date, an unknown result name and two output formats at once are usage errors,
    // each with status 2.
    for (const QStringList& bad : {QStringList{"history", "--since", "yesterday"},
                                   {"history", "--result", "ok"},
                                   {"history", "--json", "--csv"}})
        QCOMPARE(run_cli(bad).status, 2);
    qunsetenv("XDG_DATA_HOME");
}

void TestHistorySqlite::cli_upload_is_recorded_and_runs_when_the_history_cannot_be_written() {
    qputenv("XDG_DATA_HOME", _dir->path().toUtf8());
    const QString image = QStringLiteral(TW_FIXTURES_DIR "/images/app_2.0.1.bin");
    SimProcess sim;
    // The serial is given to the simulated device and not to the upload command, so finding it in
    // the record proves that it was read from the device.
    QVERIFY2(sim.start({}, {"--serial", "TW000099"}), qPrintable(sim.error()));
    sim.export_ports_env();

    // Station and operator come from the command line here, and the record must carry these
    // values.
    CliRun r = run_cli({"--port", sim.port(), "--quiet", "--station", "line 4", "--operator", "Bo", "upload", image});
    QCOMPARE(r.status, 0);
    const QString path = _dir->filePath("trailwren-desktop/history.sqlite");
    QList<Record> stored = all(path);
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored[0].serial, QStringLiteral("TW000099"));
    QCOMPARE(stored[0].station, QStringLiteral("line 4"));
    QCOMPARE(stored[0].operator_name, QStringLiteral("Bo"));
    QCOMPARE(stored[0].file_name, QStringLiteral("app_2.0.1.bin"));
    // The hash is computed again from the image, so the record is tied to the file's content and
    // not just to its name.
    QCOMPARE(stored[0].file_sha256, history::file_sha256(image));
    QCOMPARE(stored[0].image_version, QStringLiteral("2.0.1"));
    QCOMPARE(stored[0].result, std::optional(Result::Succeeded));

    // A history file that is not a database: a warning, and the upload still runs.
    QFile::remove(path);
    // SQLite keeps these side files next to a database in WAL mode. They belong to the removed
    // file and must not be left beside the one that takes its name.
    QFile::remove(path + "-wal");
    QFile::remove(path + "-shm");
    QFile garbage(path);
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray(4096, 'x'));
    // Closed by hand because `garbage` lives until the end of the test, and its bytes must be on
    // disk before the CLI opens the file.
    garbage.close();
    r = run_cli({"--port", sim.port(), "--quiet", "upload", image});
    QCOMPARE(r.status, 0);
    // The warning goes to the error stream and appears in spite of `--quiet`, while the status
    // above stays 0.
    QVERIFY2(r.err.contains("trailwren-cli: warning: Update history: cannot write " + path), qPrintable(r.err));
    qunsetenv("XDG_DATA_HOME");
}

// Gives the tests a `QCoreApplication`, so they run without a display.
QTEST_GUILESS_MAIN(TestHistorySqlite)
#include "test_history_sqlite.moc"
