// The update history on a real PostgreSQL server of the test's own: the schema created and
// migrated, a newer one refused, eight processes writing at once, text that looks like SQL kept
// as text, the password only from libpq's own places, and a server stopped in the middle of a
// fleet run: every record arrives exactly once when it answers again.
// Exit status 77 (skipped) only where PostgreSQL's initdb and pg_ctl are not installed.

#include "history/history_database.h"
#include "history/history_recorder.h"
#include "support/cli_run.h"
#include "support/history_server.h"
#include "support/sim_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using history::Database;
using history::Record;
using history::Result;

namespace {

// Holds a single and a double quote, a semicolon, a comment start, a backslash and dollar quotes.
// Pasted into a statement, such characters could end the literal early or change its meaning.
const QString NASTY = QStringLiteral("TW'7\"; DROP TABLE update_history; --\\ $$x$$");

// std::get throws when the parser returned something other than an address, so a bad URL stops the
// test instead of going on with an empty address.
history::ServerAddress address_of(const QString& url) {
    return std::get<history::ServerAddress>(history::parse_server_address(url));
}

}  // namespace

// One server runs for the whole class, while each test function and data row gets a database of
// its own, so row counts can be compared as absolute numbers. Checks on the server use count(),
// which has its own connection and does not go through the recorder under test.
class TestHistoryPg : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void schema_created_migrated_and_a_newer_one_refused();
    void values_with_quotes_and_sql_are_stored_as_text();
    void password_only_from_libpq_data();
    void password_only_from_libpq();
    void eight_processes_write_at_once();
    void server_stopped_during_a_fleet_run();

private:
    // All recorders built from this share one local file, whose outbox keeps the records that the
    // server did not take.
    history::Settings settings(const QString& database) const {
        return {.local_file = _local.filePath("history.sqlite"),
                .server = address_of(_server.url(database)),
                .station = QStringLiteral("line-1"),
                .operator_name = {},
                .program_version = QStringLiteral("2.0.1")};
    }
    // One number from the server.
    int count(const QString& database, const QString& sql) {
        const QString connection = _server.open_connection(database);
        // Stays -1 when the query fails or gives no row, so a failure cannot pass for a count of
        // zero.
        int n = -1;
        {
            // The inner block destroys the query before the connection it uses is closed.
            QSqlQuery q(QSqlDatabase::database(connection));
            if (q.exec(sql) && q.next()) n = q.value(0).toInt();
        }
        QSqlDatabase::database(connection).close();
        return n;
    }
    int outbox_size() {
        Database local = Database::sqlite(_local.filePath("history.sqlite"));
        // A failed read yields a list with one empty record, so it cannot pass for an empty
        // outbox.
        return int(local.find({}, Database::Table::Outbox).value_or(QList<Record>{{}}).size());
    }

    HistoryServer _server;
    QTemporaryDir _local;
    int _databases = 0;
    QString _database;
};

void TestHistoryPg::initTestCase() {
    QVERIFY2(_server.start(), qPrintable(_server.error()));
    // Set for the whole process, so the helper connections and the child processes started below
    // get the password as well.
    qputenv("PGPASSWORD", HistoryServer::PASSWORD);
}

void TestHistoryPg::init() {
    // Every test on a fresh database and a fresh local file.
    _database = QStringLiteral("history_%1").arg(++_databases);
    QVERIFY2(_server.create_database(_database), qPrintable(_server.error()));
    QFile::remove(_local.filePath("history.sqlite"));
}

void TestHistoryPg::schema_created_migrated_and_a_newer_one_refused() {
    {
        QStringList warnings;
        // The recorder lives in its own block, so it is gone before the rows are counted. The
        // handler collects warnings, and a normal run must give none.
        history::Recorder recorder(settings(_database), [&](const QString& w) { warnings << w; });
        recorder.finish(recorder.begin(Record{}),
                        {.result = Result::Succeeded, .cause = {}, .versions_before = {}, .versions_after = {}});
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }
    QCOMPARE(count(_database, "SELECT version FROM history_schema"), Database::SCHEMA_VERSION);
    QCOMPARE(count(_database, "SELECT COUNT(*) FROM update_history WHERE result = 'succeeded'"), 1);
    QCOMPARE(count(_database, "SELECT COUNT(*) FROM pg_indexes WHERE indexname = 'update_history_serial_time'"), 1);
    QCOMPARE(outbox_size(), 0);

    // A server still on the first schema is brought up to date, its records kept.
    const QString old = _database + "_v1";
    QVERIFY(_server.create_database(old));
    {
        const QString connection = _server.open_connection(old);
        QSqlQuery q(QSqlDatabase::database(connection));
        QVERIFY(q.exec("CREATE TABLE history_schema (version INTEGER NOT NULL)"));
        QVERIFY(q.exec("INSERT INTO history_schema (version) VALUES (1)"));
        // Builds a database at version 1 by hand: the version table is filled first, then the
        // statements of step 1 are run one by one.
        for (const QString& sql : Database::schema_step(1, false)) QVERIFY2(q.exec(sql), qPrintable(sql));
        // This row has only an id and a start time. It must survive the migration, which the count
        // of 1 after opening confirms.
        QVERIFY(
            q.exec("INSERT INTO update_history (id, started_at) VALUES "
                   "('8a1c0c5e-0000-4000-8000-000000000001', '2026-01-02T03:04:05.000Z')"));
        QSqlDatabase::database(connection).close();
    }
    {
        Database db = Database::server(address_of(_server.url(old)));
        // Opening is what brings the schema up to date: the version was 1 before this call and
        // must be SCHEMA_VERSION after it.
        QVERIFY2(db.open(), qPrintable(db.error()));
        QCOMPARE(db.schema_version(), std::optional(Database::SCHEMA_VERSION));
        QCOMPARE(db.find({}).value().size(), 1);
    }
    QCOMPARE(count(old, "SELECT COUNT(*) FROM pg_indexes WHERE indexname = 'update_history_serial_time'"), 1);

    // A newer schema: refused with a clear message, nothing written there; the record waits.
    QCOMPARE(count(old, "UPDATE history_schema SET version = 99 RETURNING version"), 99);
    QStringList warnings;
    history::Recorder recorder(settings(old), [&](const QString& w) { warnings << w; });
    recorder.begin(Record{});
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].contains("schema version 99, newer than this program knows"), qPrintable(warnings[0]));
    // Still the one row inserted by hand, so nothing was added. The new record is in the outbox
    // instead, which was empty before.
    QCOMPARE(count(old, "SELECT COUNT(*) FROM update_history"), 1);
    QCOMPARE(outbox_size(), 1);
}

void TestHistoryPg::values_with_quotes_and_sql_are_stored_as_text() {
    history::Recorder recorder(settings(_database));
    Record r;
    r.serial = NASTY;
    r.image_version = QStringLiteral("1'); DELETE FROM update_history; --");
    // A plain second record. The search must find one row while the table holds two, which shows
    // that the filter really selects and that neither the DELETE nor the DROP inside the texts was
    // run.
    recorder.begin(Record{});
    recorder.finish(recorder.begin(r),
                    {.result = Result::Failed, .cause = NASTY, .versions_before = NASTY, .versions_after = {}});
    QString error;
    // The same text now serves as a search value, so reading is tested with it as well as writing.
    const QList<Record> found = recorder.find({.serial = NASTY, .since = {}, .result = {}, .limit = 0}, &error).value();
    QCOMPARE(found.size(), 1);
    QCOMPARE(found[0].serial, NASTY);
    QCOMPARE(found[0].image_version, r.image_version);
    QCOMPARE(found[0].cause, NASTY);
    QCOMPARE(found[0].versions_before, NASTY);
    QCOMPARE(count(_database, "SELECT COUNT(*) FROM update_history"), 2);
}

void TestHistoryPg::password_only_from_libpq_data() {
    QTest::addColumn<QString>("source");
    QTest::newRow("PGPASSWORD") << "env";
    QTest::newRow("password file") << "pgpass";
    QTest::newRow("none") << "none";
}

void TestHistoryPg::password_only_from_libpq() {
    QFETCH(QString, source);
    QTemporaryDir home;
    const QByteArray saved_home = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());  // no ~/.pgpass of the machine's
    // initTestCase() has set this variable, so it must go first; otherwise the other two rows
    // would find a password there.
    qunsetenv("PGPASSWORD");
    if (source == "env") qputenv("PGPASSWORD", HistoryServer::PASSWORD);
    if (source == "pgpass") {
        QFile pgpass(home.filePath(".pgpass"));
        QVERIFY(pgpass.open(QIODevice::WriteOnly));
        // The fields are host, port, database, user and password; a star matches any value.
        pgpass.write(QByteArray("*:*:*:tw:") + QByteArray(HistoryServer::PASSWORD).replace("'", "'") + "\n");
        pgpass.close();
        // libpq ignores a password file that group or others may read, so access is limited to the
        // owner.
        pgpass.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    QStringList warnings;
    {
        history::Recorder recorder(settings(_database), [&](const QString& w) { warnings << w; });
        recorder.begin(Record{});
    }
    qputenv("HOME", saved_home);
    // Put back before the checks, because count() needs the password itself and a failing check
    // leaves the function at once.
    qputenv("PGPASSWORD", HistoryServer::PASSWORD);
    if (source == "none") {
        // Without a password nothing may reach the server, not even the table. The record waits in
        // the outbox, and one warning names the password as the reason.
        QCOMPARE(count(_database, "SELECT COUNT(*) FROM pg_tables WHERE tablename = 'update_history'"), 0);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].contains("password"), qPrintable(warnings[0]));
        QCOMPARE(outbox_size(), 1);
    } else {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
        QCOMPARE(count(_database, "SELECT COUNT(*) FROM update_history"), 1);
    }
    // A warning may speak of the password but must not contain it.
    for (const QString& w : warnings) QVERIFY(!w.contains(HistoryServer::PASSWORD));
}

void TestHistoryPg::eight_processes_write_at_once() {
    constexpr int PROCESSES = 8;
    constexpr int EACH = 500;
    std::vector<std::unique_ptr<QProcess>> writers;
    // All writers are started before the first one is waited for, so that their writes overlap.
    for (int i = 0; i < PROCESSES; ++i) {
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Each writer keeps its own outbox, as separate stations would.
        p->start(HISTORY_WRITER_PATH, {_local.filePath(QStringLiteral("station%1.sqlite").arg(i)),
                                       _server.url(_database), QString::number(EACH), QStringLiteral("P%1").arg(i)});
        writers.push_back(std::move(p));
    }
    for (auto& p : writers) {
        QVERIFY(p->waitForFinished(180000));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
    }
    QCOMPARE(count(_database, "SELECT COUNT(*) FROM update_history"), PROCESSES * EACH);
    // 8 times 500 makes 4000 rows. Counting 4000 different ids among the succeeded ones shows that
    // no id occurs twice and that each record was finished.
    QCOMPARE(count(_database, "SELECT COUNT(DISTINCT id) FROM update_history WHERE result = 'succeeded'"),
             PROCESSES * EACH);
    // The part of the serial number before the first dash tells the writers apart, P0 to P7, so
    // eight different values show that each of them got through.
    QCOMPARE(count(_database, "SELECT COUNT(DISTINCT split_part(serial, '-', 1)) FROM update_history"), PROCESSES);
}

void TestHistoryPg::server_stopped_during_a_fleet_run() {
    constexpr int TRACKERS = 3;
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (int i = 0; i < TRACKERS; ++i) {
        // The first simulator gets no ports file and the others are given its one, so a single
        // file lists all three trackers.
        sims.push_back(std::make_unique<SimProcess>(i == 0 ? QString() : sims[0]->ports_file()));
        QVERIFY2(sims.back()->start({}, {"--serial", QStringLiteral("TW00010%1").arg(i)}),
                 qPrintable(sims.back()->error()));
    }
    sims[0]->export_ports_env();
    // Copied after export_ports_env(), so the program sees the simulated ports; PGPASSWORD comes
    // along too.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Moves the program's local history into the test's directory, away from the user's own. It is
    // a different file from the one that init() removes.
    env.insert("XDG_DATA_HOME", _local.path());
    const QString local_file = _local.filePath("trailwren-desktop/history.sqlite");

    QProcess fleet;
    fleet.setProcessEnvironment(env);
    // With one tracker at a time, the others still have work to do when the first record is
    // complete, so the server can be stopped in the middle of the run.
    fleet.start(TW_CLI_PATH,
                {"update", "--all", "--parallel", "1", "--device-fw", TW_FIXTURES_DIR "/images/app_2.0.1.bin", "--json",
                 "--time-scale", "0.01", "--history-url", _server.url(_database)});
    // Once the first tracker's record is complete on the server, the server goes away.
    QTRY_VERIFY_WITH_TIMEOUT(count(_database, "SELECT COUNT(*) FROM update_history WHERE result IS NOT NULL") >= 1,
                             120000);
    QVERIFY2(_server.stop(), qPrintable(_server.error()));
    QVERIFY(fleet.waitForFinished(180000));
    const QByteArray summary = fleet.readAllStandardOutput();
    const QString errors = QString::fromUtf8(fleet.readAllStandardError());
    QCOMPARE(fleet.exitCode(), 0);  // the history never fails an update
    QVERIFY2(errors.contains("records are kept in " + local_file), qPrintable(errors.right(2000)));

    QSet<QString> ids;
    for (const QJsonValue& t : QJsonDocument::fromJson(summary)["trackers"].toArray()) {
        QCOMPARE(t["result"].toString(), QStringLiteral("succeeded"));
        ids.insert(t["history_id"].toString());
    }
    // A set drops duplicates, so a size of three means that each tracker got its own history id.
    QCOMPARE(ids.size(), TRACKERS);
    {
        Database local = Database::sqlite(local_file);
        // Only asks for at least one record, because how many are kept depends on the moment the
        // server stopped.
        QVERIFY(!local.find({}, Database::Table::Outbox).value().isEmpty());
    }

    // The next run sends what was kept; a run after it finds nothing more to send.
    QVERIFY2(_server.start(), qPrintable(_server.error()));
    for (int run = 0; run < 2; ++run) {
        QProcess show;
        show.setProcessEnvironment(env);
        show.start(TW_CLI_PATH, {"history", "--json", "--history-url", _server.url(_database)});
        QVERIFY(show.waitForFinished(60000));
        QCOMPARE(show.exitCode(), 0);
        const QJsonArray records = QJsonDocument::fromJson(show.readAllStandardOutput())["records"].toArray();
        // Must be three in both passes: a lost record would give fewer, and one sent again as a
        // new row would give more.
        QCOMPARE(records.size(), TRACKERS);
        QSet<QString> shown;
        for (const QJsonValue& r : records) {
            shown.insert(r["id"].toString());
            QCOMPARE(r["result"].toString(), QStringLiteral("succeeded"));
            QVERIFY(!r["ended"].isNull());
            QVERIFY2(r["versions_after"].toString().startsWith("device_fw 2.0.1"),
                     qPrintable(r["versions_after"].toString()));
            QCOMPARE(r["file_name"].toString(), QStringLiteral("app_2.0.1.bin"));
        }
        // The server must show the same ids as the fleet summary, so a record keeps its id while
        // it waits in the outbox.
        QCOMPARE(shown, ids);
    }
    QCOMPARE(count(_database, "SELECT COUNT(*) FROM update_history"), TRACKERS);
    Database local = Database::sqlite(local_file);
    QVERIFY(local.find({}, Database::Table::Outbox).value().isEmpty());
}

// Written out instead of using Qt's macro, because the check for the PostgreSQL tools has to come
// before any test runs.
int main(int argc, char** argv) {
    if (HistoryServer::bin_dir().isEmpty()) {
        std::fprintf(stderr, "PostgreSQL's initdb and pg_ctl are not installed (apt install postgresql): skipped\n");
        return 77;
    }
    // The application object comes before the test object, as QProcess and the SQL drivers rely on
    // it.
    QCoreApplication app(argc, argv);
    TestHistoryPg test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_history_pg.moc"
