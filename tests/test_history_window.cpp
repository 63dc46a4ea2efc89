// The window's update history: an update on a virtual tracker leaves its record (succeeded, or
// failed with its cause), Help > Update history proposes the connected tracker's serial, and the
// history window filters, orders newest first and exports CSV.
#include "gui/history_recording.h"
#include "gui/history_window.h"
#include "history/history_database.h"
#include "history/history_recorder.h"
#include "history/history_table.h"
#include "main_window_test_support.h"
#include "support/scripted_responder.h"
#include "support/sim_process.h"
#include "support/window_test_main.h"

#include "gui/config_tab.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTableWidget>
#include <QtTest>

using namespace window_test;
using history::Record;
using history::Result;

namespace {

// The path follows XDG_DATA_HOME, which main() points at a temporary folder. It has to name the
// very file the application writes, since the tests read the window's records back through it and
// init() deletes what is there.
QString history_file() {
    return QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/trailwren-desktop/history.sqlite");
}

// Opens the database anew on each call, so a polling check sees what has been written since the
// last one. A failed query counts as no records, which lets the QTRY checks simply try again.
QList<Record> stored() {
    history::Database db = history::Database::sqlite(history_file());
    return db.find({}).value_or(QList<Record>());
}

// The column is looked up by its title, so a changed column order does not break the tests. An
// unknown title gives column -1, for which the table has no item, and so an empty string, as for
// an empty cell.
QString cell(const QTableWidget* table, int row, const QString& title) {
    const QTableWidgetItem* item = table->item(row, int(history::column_titles().indexOf(title)));
    return item ? item->text() : QString();
}

}  // namespace

class TestHistoryWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedResponder> _responder;
    // tw::set_clock() gets a plain pointer to this member, so it is taken back in
    // cleanupTestCase(), while the test object still lives.
    WindowTestClock _clock;

private slots:
    void initTestCase() { tw::set_clock(&_clock); }
    void cleanupTestCase() { tw::set_clock(nullptr); }
    // Runs before every test function and every data row, so each starts without records; the
    // checks for exactly one stored record depend on it.
    void init() {
        _responder = std::make_unique<ScriptedResponder>();
        QFile::remove(history_file());
        // SQLite may keep a write-ahead log and its index beside the database. They go together
        // with it, so that nothing of an earlier row is left for the new file.
        QFile::remove(history_file() + "-wal");
        QFile::remove(history_file() + "-shm");
    }
    void cleanup() { _responder.reset(); }

    void firmware_update_leaves_its_record_data();
    void firmware_update_leaves_its_record();
    void config_import_leaves_its_record_data();
    void config_import_leaves_its_record();
    void history_window_filters_and_exports();
};

void TestHistoryWindow::config_import_leaves_its_record_data() {
    QTest::addColumn<QString>("content");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("cause");
    QTest::newRow("all taken") << "gps_fix_timeout=\"300\"\n" << int(Result::Succeeded) << "";
    // One refused setting is enough for the whole import to count as failed, although
    // gps_fix_timeout in the same file is known to the tracker.
    QTest::newRow("one refused") << "gps_fix_timeout=\"300\"\nno_such_setting=\"1\"\n"
                                 << int(Result::Failed) << "1 setting(s) refused: no_such_setting";
}

void TestHistoryWindow::config_import_leaves_its_record() {
    QFETCH(QString, content);
    QFETCH(int, result);
    QFETCH(QString, cause);
    SimProcess sim;
    // The tracker's only setting, at 120: the 300 in the file is a real change, and
    // no_such_setting has no counterpart.
    const QJsonObject setting{{"name", "gps_fix_timeout"}, {"type", "uint16_t"}, {"value", "120"}};
    QVERIFY2(sim.start({{"config", QJsonObject{{"settings", QJsonArray{setting}}}}}, {"--serial", "TW000078"}),
             qPrintable(sim.error()));
    sim.export_ports_env();
    MainWindow window;
    connect_to_the_tracker(window);
    // A failed check inside a helper returns from the helper only, so the test has to stop here
    // itself.
    QVERIFY(!QTest::currentTestFailed());
    QTemporaryDir dir;
    // The record must hold the bare name, blank included, and not the path.
    QFile conf(dir.filePath("truck 7.conf"));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write(content.toUtf8());
    // Closing flushes the content to disk before the window reads the file and before its hash is
    // taken below.
    conf.close();
    config_tab(window)->findChild<QLineEdit*>("confFileLineEdit")->setText(conf.fileName());
    auto* program = config_tab(window)->findChild<QPushButton*>("btnProgramConf");
    // click() does nothing on a disabled button, so the test waits until the window has accepted
    // the file.
    QTRY_VERIFY(program->isEnabled());
    // Boxes from connecting are dropped, or the wait after the click could end on one of them.
    _responder->boxes.clear();
    _responder->push_answer("OK");  // the changes shown before anything is sent
    program->click();
    QTRY_VERIFY_WITH_TIMEOUT(!_responder->boxes.isEmpty(), 60000);
    // A box does not prove that the record is complete, so its end is awaited separately. On an
    // empty list value(0) gives a default Record instead of reading out of bounds.
    QTRY_VERIFY_WITH_TIMEOUT(stored().value(0).ended.has_value(), 10000);
    const Record r = stored().value(0);
    QCOMPARE(stored().size(), 1);
    QCOMPARE(r.written, QStringLiteral("configuration import"));
    QCOMPARE(r.serial, QStringLiteral("TW000078"));
    QCOMPARE(r.file_name, QStringLiteral("truck 7.conf"));
    QCOMPARE(r.file_sha256, history::file_sha256(conf.fileName()));
    QCOMPARE(r.result, std::optional(Result(result)));
    QVERIFY2(r.cause.startsWith(cause), qPrintable(r.cause));
}

void TestHistoryWindow::firmware_update_leaves_its_record_data() {
    QTest::addColumn<bool>("swap_fails");
    QTest::newRow("succeeded") << false;
    QTest::newRow("failed") << true;
}

void TestHistoryWindow::firmware_update_leaves_its_record() {
    QFETCH(bool, swap_fails);
    SimProcess sim;
    QVERIFY2(
        sim.start({{"reset_quiet_ms", 0}, {"user", QJsonObject{{"swap_fails", swap_fails}}}}, {"--serial", "TW000077"}),
        qPrintable(sim.error()));
    sim.export_ports_env();
    MainWindow window;
    connect_to_the_tracker(window);
    QVERIFY(!QTest::currentTestFailed());
    FirmwareInputPanel* panel = fw_panel(window, UpdateableFw::UserFw);
    panel->setNewFwPath(fixture("app_2.0.1.bin"));
    panel->setChecked(true);
    QTRY_VERIFY_WITH_TIMEOUT(widget<QPushButton>(window, "btnProgram")->isEnabled(), 5000);
    // Read before the click, because the update may change what the panel shows.
    const QString before = panel->versionCurrent();
    widget<QPushButton>(window, "btnProgram")->click();
    // Begun with the operation, before its end.
    QTRY_COMPARE_WITH_TIMEOUT(stored().size(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!_responder->boxes.isEmpty(), 120000);
    QTRY_VERIFY_WITH_TIMEOUT(stored().value(0).ended.has_value(), 10000);

    const Record r = stored().value(0);
    QCOMPARE(r.serial, QStringLiteral("TW000077"));
    QCOMPARE(r.port, sim.port());
    QCOMPARE(r.written, QStringLiteral("device firmware"));
    QCOMPARE(r.file_name, QStringLiteral("app_2.0.1.bin"));
    QCOMPARE(r.file_sha256, history::file_sha256(fixture("app_2.0.1.bin")));
    QCOMPARE(r.image_version, QStringLiteral("2.0.1"));
    QCOMPARE(r.image_hash, manifest_hash("app_2.0.1.bin"));
    QVERIFY2(r.versions_before.startsWith("device_fw " + before + ", ble_fw 1.0.0"), qPrintable(r.versions_before));
    QVERIFY(!r.station.isEmpty());
    if (swap_fails) {
        // Comparing optionals makes a record without any result fail the check instead of being
        // dereferenced.
        QCOMPARE(r.result, std::optional(Result::Failed));
        // In this case the tracker comes back with its old version, and the cause must name both
        // the expected and the reported one.
        QVERIFY2(r.cause.contains("Expected v2.0.1, but the device reports v1.3.0"), qPrintable(r.cause));
    } else {
        QCOMPARE(r.result, std::optional(Result::Succeeded));
        QVERIFY2(r.versions_after.startsWith("device_fw 2.0.1"), qPrintable(r.versions_after));
    }

    // Help > Update history proposes the connected tracker and shows its record.
    QAction* action = window.findChild<QAction*>("actionUpdateHistory");
    QVERIFY(action);
    action->trigger();
    // Looked up once, without retrying: the window must exist as a child of the main window when
    // trigger() returns. Only its rows may arrive later, hence the wait for the row count.
    auto* shown = window.findChild<HistoryWindow*>();
    QVERIFY(shown);
    QCOMPARE(shown->serial_edit()->text(), QStringLiteral("TW000077"));
    QTRY_COMPARE_WITH_TIMEOUT(shown->table()->rowCount(), 1, 10000);
    QCOMPARE(cell(shown->table(), 0, "Result"), swap_fails ? QStringLiteral("failed") : QStringLiteral("succeeded"));
    shown->close();
}

void TestHistoryWindow::history_window_filters_and_exports() {
    const history::Settings settings{.local_file = history_file(),
                                     .server = std::nullopt,
                                     .station = "bench",
                                     .operator_name = {},
                                     .program_version = "2.0.1"};
    {
        // The enclosing block closes this connection before the recorder below starts on the same
        // file.
        history::Database db = history::Database::sqlite(history_file());
        const QDateTime t0(QDate(2026, 3, 1), QTime(8, 0), QTimeZone::utc());
        int n = 0;
        // Started one day apart from 1 March: TW1 succeeded, TW2 failed, TW1 failed, TW1 stopped.
        // For TW1 that leaves three rows, which newest first read stopped, failed, succeeded.
        for (const auto& [serial, result] : {std::pair{"TW1", Result::Succeeded}, std::pair{"TW2", Result::Failed},
                                             std::pair{"TW1", Result::Failed}, std::pair{"TW1", Result::Stopped}}) {
            Record r;
            r.id = QUuid::createUuid();
            r.started = t0.addDays(n++);
            r.ended = r.started.addSecs(90);
            r.serial = serial;
            r.result = result;
            // Markup, a comma and quotes: the table must show them as plain text, unchanged.
            r.cause = QStringLiteral("<b>not markup</b>, \"quoted\"");
            QVERIFY(db.put(r));
        }
    }
    // Declared before the window that uses it, so it is destroyed after the window.
    history::RecorderThread recorder(settings);
    HistoryWindow window(recorder, "TW1");
    QSignalSpy refreshed(&window, &HistoryWindow::refreshed);
    // The spy is attached after construction, so the first refresh has to arrive through the event
    // loop, which this wait keeps running.
    QTRY_COMPARE_WITH_TIMEOUT(refreshed.count(), 1, 10000);
    QTableWidget* table = window.table();
    QCOMPARE(table->rowCount(), 3);
    // Newest first.
    QCOMPARE(cell(table, 0, "Result"), QStringLiteral("stopped"));
    QCOMPARE(cell(table, 2, "Result"), QStringLiteral("succeeded"));
    QCOMPARE(cell(table, 0, "Cause"), QStringLiteral("<b>not markup</b>, \"quoted\""));
    QCOMPARE(window.status_label()->text(), QStringLiteral("3 record(s)"));

    // Selected by the item's data, not its visible text. The change alone must set off the second
    // refresh; of the two failed records only one is TW1's.
    window.result_combo()->setCurrentIndex(window.result_combo()->findData("failed"));
    QTRY_COMPARE_WITH_TIMEOUT(refreshed.count(), 2, 10000);
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(cell(table, 0, "Serial"), QStringLiteral("TW1"));

    // The export takes what the filter finds: here TW1's failure, as the CSV of that record.
    QTemporaryDir out;
    QSignalSpy exported(&window, &HistoryWindow::exported);
    window.export_csv_to(out.filePath("history.csv"));
    QTRY_COMPARE_WITH_TIMEOUT(exported.count(), 1, 10000);
    QCOMPARE(exported.first().first().toBool(), true);
    QFile csv(out.filePath("history.csv"));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    history::Database db = history::Database::sqlite(history_file());
    // The expected text is to_csv() over a fresh query with the window's own filter, so this
    // checks which records were exported, not the CSV format itself.
    QCOMPARE(QString::fromUtf8(csv.readAll()), history::to_csv(db.find(window.filter()).value()));
    QCOMPARE(window.status_label()->text(), "Exported 1 record(s) to " + out.filePath("history.csv"));
}

int main(int argc, char** argv) {
    // The records of this test in a folder of its own.
    QTemporaryDir data;
    // Set before the run starts, since history_file() reads it in every init(). The folder is
    // removed only after the run has returned.
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    return run_window_test<TestHistoryWindow>(argc, argv);
}

#include "test_history_window.moc"
