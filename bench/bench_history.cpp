// The update history's costs on its local SQLite file (WAL, as shipped):
//  - writing a record: one operation's start and then its end, each a commit of its own
//    (goal: each write under 5 ms);
//  - reading over 100,000 records: one tracker's records (`history --serial`, the window with a
//    serial), the newest page the window shows, and `trailwren-cli history --serial` as a
//    process, start-up included, and the history window's table filled from its own thread's
//    answer (goal: under 100 ms).
//   bench_history [RECORDS, default 100000]

#include "gui/history_window.h"
#include "history/history_database.h"
#include "history/history_recorder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Times in milliseconds. The verdict in report() rests on p95_ms alone; the median and the maximum
// are printed beside it.
struct Stats {
    double median_ms = 0;
    double p95_ms = 0;
    double max_ms = 0;
};

// Takes the samples by value, as sorting reorders them, and needs at least one. The indexes round
// down: 500 samples give the median at index 250 and the p95 at 475, while 10 samples give index 9
// for the p95, which is also the maximum.
Stats stats_of(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {.median_ms = ms[ms.size() / 2], .p95_ms = ms[ms.size() * 95 / 100], .max_ms = ms.back()};
}

// Times each run by itself, so one slow run shows in the p95 and maximum instead of vanishing in
// an average. `work` must return only when its result is there, or the wait is not counted.
Stats time_each(int runs, const std::function<void()>& work) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return stats_of(ms);
}

// The p95 must lie strictly below the goal. A miss is only printed and does not change the exit
// code.
void report(const char* what, const Stats& s, double goal_ms) {
    std::printf("%-46s median %7.2f ms  p95 %7.2f ms  max %7.2f ms  goal < %.0f ms: %s\n", what, s.median_ms, s.p95_ms,
                s.max_ms, goal_ms, s.p95_ms < goal_ms ? "met" : "MISSED");
}

// Serials repeat every 1000 records: 7, 1007 and 2007 all give TW000007.
QString serial_of(int i) { return QStringLiteral("TW%1").arg(i % 1000, 6, 10, QLatin1Char('0')); }

}  // namespace

int main(int argc, char** argv) {
    // Must be set before QApplication is constructed, which is when Qt picks its platform plugin.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // At least 1000 records, so that every serial occurs in the fill; text that is no number
    // becomes 0 and so 1000 too.
    const int total = argc > 1 ? std::max(1000, atoi(argv[1])) : 100000;
    QTemporaryDir dir;
    const QString file = dir.filePath("trailwren-desktop/history.sqlite");
    const history::Settings settings{.local_file = file,
                                     .server = std::nullopt,
                                     .station = "bench",
                                     .operator_name = "bench",
                                     .program_version = "bench"};

    // Writes: begin and finish, as an operation does them.
    {
        // The block ends this recorder before the fill opens the same file.
        history::Recorder recorder(settings);
        recorder.begin(history::Record{});  // the file and schema are made once, not timed
        std::vector<double> begins, ends;
        for (int i = 0; i < 500; ++i) {
            history::Record r;
            r.serial = serial_of(i);
            r.written = "device firmware";
            r.file_name = "app_2.0.1.bin";
            QElapsedTimer t;
            t.start();
            const QUuid id = recorder.begin(r);
            begins.push_back(double(t.nsecsElapsed()) / 1e6);
            // Restarted after the push_back, so storing the first sample is not counted in the
            // end's time.
            t.restart();
            recorder.finish(id, {.result = history::Result::Succeeded,
                                 .cause = {},
                                 .versions_before = "device_fw 1.0.0",
                                 .versions_after = "device_fw 2.0.1"});
            ends.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        report("record write: start (500 records)", stats_of(begins), 5);
        report("record write: end (500 records)", stats_of(ends), 5);
    }

    // Fill up to `total` records, a thousand trackers over a year.
    {
        history::Database db = history::Database::sqlite(file);
        // Records start 300 s apart from here: 100,000 of them span about 347 days, and beyond
        // 105,120 the start times would pass the present.
        const QDateTime t0 = QDateTime::currentDateTimeUtc().addDays(-365);
        QList<history::Record> batch;
        for (int i = 0; i < total; ++i) {
            history::Record r;
            r.id = QUuid::createUuid();
            // Widened before multiplying, as an int product would overflow beyond about 7.1
            // million records.
            r.started = t0.addSecs(qint64(i) * 300);
            r.ended = r.started.addSecs(120);
            r.serial = serial_of(i);
            // Gives the serial-and-failed query few matches: at 100,000 records serial_of(17) has
            // 100, and only 6 of them failed (17, 17017, 34017 and so on).
            r.result = i % 17 == 0 ? history::Result::Failed : history::Result::Succeeded;
            r.written = "device firmware";
            r.file_name = "app_2.0.1.bin";
            r.versions_before = "device_fw 1.0.0, ble_fw 1.0.0";
            r.versions_after = "device_fw 2.0.1, ble_fw 1.0.0";
            batch << r;
            // The second condition stores the last, partly filled batch: 25,000 records go in as
            // 10,000, 10,000 and 5,000.
            if (batch.size() == 10000 || i + 1 == total) {
                if (!db.put_all(batch)) {
                    std::fprintf(stderr, "fill failed: %s\n", qPrintable(db.error()));
                    return 1;
                }
                batch.clear();
            }
        }
    }
    std::printf("records in the file: %d (+ 500 written above)\n", total);

    history::Database db = history::Database::sqlite(file);
    // Opened ahead of the queries, so that the first sample does not include it.
    db.open();
    int found = 0;
    report(
        "query by serial (all its records)",
        time_each(
            50, [&] { found = int(db.find({.serial = serial_of(7), .since = {}, .result = {}, .limit = 0})->size()); }),
        100);
    std::printf("  (%d records of that serial)\n", found);
    report(
        "query: the window's newest 1000",
        time_each(50, [&] { found = int(db.find({.serial = {}, .since = {}, .result = {}, .limit = 1000})->size()); }),
        100);
    report("query: serial and result failed",
           time_each(50,
                     [&] {
                         found = int(
                             db.find({.serial = serial_of(17), .since = {}, .result = "failed", .limit = 0})->size());
                     }),
           100);

    {
        // Declared before the window that is given it, so it is destroyed after the window.
        history::RecorderThread recorder(settings);
        HistoryWindow window(recorder, {});
        window.show();
        // Connects before asking, so the signal cannot come unnoticed. There is no timeout: the
        // loop runs until the window reports refreshed.
        const auto refresh_and_wait = [&] {
            QEventLoop loop;
            QObject::connect(&window, &HistoryWindow::refreshed, &loop, &QEventLoop::quit);
            window.refresh();
            loop.exec();
        };
        refresh_and_wait();  // the thread's connection is made once, not timed
        report("history window: newest 1000 shown", time_each(10, refresh_and_wait), 100);
        // The text stays in the field, so all ten refreshes below run with this serial.
        window.serial_edit()->setText(serial_of(7));
        report("history window: one serial shown", time_each(10, refresh_and_wait), 100);
    }

#ifdef TW_CLI_PATH
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Leads the command to the file filled above, which lies under trailwren-desktop in this
    // directory.
    env.insert("XDG_DATA_HOME", dir.path());
    report("trailwren-cli history --serial (whole process)",
           time_each(10,
                     [&] {
                         QProcess p;
                         p.setProcessEnvironment(env);
                         p.start(TW_CLI_PATH, {"history", "--serial", serial_of(7), "--json"});
                         p.waitForFinished(30000);
                     }),
           100);
#endif
    return 0;
}
