// The process-wide log: line format, thresholds, escaping, what reaches standard error, and the
// log file's lines (times, the run's header).
#include "support/logging.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>
#include <QTimeZone>
#include <cstdio>
#include <stdexcept>
#include <unistd.h>

namespace {
QStringList read_lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("<cannot open %1>").arg(path)};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// The time a log file's line starts with, and the space after it.
const QRegularExpression TIME_STAMP(QStringLiteral(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) )"));
const QString HEADER_START = QStringLiteral("program: ");

// A log file's records without their times and without the run's header lines; a line that
// neither starts with a time nor continues a record (indented) comes back marked.
QStringList records(const QString& path) {
    QStringList out;
    for (const QString& line : read_lines(path)) {
        const QRegularExpressionMatch stamp = TIME_STAMP.match(line);
        if (stamp.hasMatch()) {
            const QString rest = line.mid(stamp.capturedLength());
            if (!rest.startsWith(HEADER_START)) out << rest;
        } else {
            out << (line.startsWith(QLatin1String("  ")) ? line : QStringLiteral("<no time> ") + line);
        }
    }
    return out;
}
}  // namespace

class TestLogging : public QObject {
    Q_OBJECT

    QStringList _lines;

private slots:
    void init() {
        _lines.clear();
        // The sink holds a pointer to this object, which is why cleanup() takes it out after every
        // test.
        tw::logging::set_sink([this](const QString& line) { _lines << line; });
    }
    void cleanup() { tw::logging::set_sink(nullptr); }

    void line_format_data() {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("expected");
        QTest::newRow("debug") << int(tw::LogLevel::Debug) << "DEBUG:MainWindow:Device connected";
        QTest::newRow("info") << int(tw::LogLevel::Info) << "INFO:MainWindow:Device connected";
        QTest::newRow("warning") << int(tw::LogLevel::Warning) << "WARNING:MainWindow:Device connected";
        QTest::newRow("error") << int(tw::LogLevel::Error) << "ERROR:MainWindow:Device connected";
        QTest::newRow("critical") << int(tw::LogLevel::Critical) << "CRITICAL:MainWindow:Device connected";
    }
    void line_format() {
        QFETCH(int, level);
        QFETCH(QString, expected);
        tw::Logger("MainWindow").log(tw::LogLevel(level), "Device connected");
        // The whole list is compared, so a second line would fail the test just as a wrong text
        // would.
        QCOMPARE(_lines, QStringList{expected});
    }

    void message_with_colons_and_non_ascii_is_kept_whole() {
        tw::Logger("NetworkInfo").info(QString::fromUtf8("C:\\Users\\jürgen: 🐦 done"));
        QCOMPARE(_lines, QStringList{QString::fromUtf8("INFO:NetworkInfo:C:\\Users\\jürgen: 🐦 done")});
    }

    void channel_threshold_filters_only_that_channel() {
        // Nothing lifts this threshold again, so it stays on the channel for the tests that
        // follow; they log under other names.
        tw::logging::set_channel_threshold("smp.transport", tw::LogLevel::Warning);
        const tw::Logger transport("smp.transport");
        const tw::Logger other("OrvinthUpdateHelper");
        transport.debug("d");
        transport.info("i");
        transport.warning("w");
        transport.error("e");
        other.debug("d");
        QCOMPARE(_lines,
                 (QStringList{"WARNING:smp.transport:w", "ERROR:smp.transport:e", "DEBUG:OrvinthUpdateHelper:d"}));
    }

    void exception_follows_the_message() {
        tw::Logger("DeviceManagerWorker").exception("Connect failed", std::runtime_error("Echo timed out"));
        // Message and exception arrive as one record with a newline inside, not as two sink calls.
        QCOMPARE(_lines.size(), 1);
        QVERIFY(_lines[0].startsWith("ERROR:DeviceManagerWorker:Connect failed\n"));
        QVERIFY(_lines[0].endsWith("Echo timed out"));
    }

    // Each thread's lines reach its own sink, also while the process-wide log is off; a removed
    // sink gets nothing more. Channel thresholds hold for thread sinks too.
    void thread_sinks_keep_each_threads_lines_apart() {
        tw::logging::set_sink(nullptr);  // before setup(): no process-wide log
        tw::logging::set_channel_threshold("smp.packet", tw::LogLevel::Warning);
        QStringList a_lines, b_lines;
        // QThread::create() does not start the thread, which leaves time to register its sink
        // before its first line.
        QThread* a = QThread::create([] {
            tw::Logger("DeviceManagerWorker").info("from a");
            tw::Logger("smp.packet").debug("filtered");
        });
        QThread* b = QThread::create([] { tw::Logger("DeviceManagerWorker").error("from b"); });
        tw::logging::set_thread_sink(a, [&](const QString& line) { a_lines << line; });
        tw::logging::set_thread_sink(b, [&](const QString& line) { b_lines << line; });
        // The main thread has no sink of its own at this point and the process-wide one is off, so
        // this line must turn up in neither list nor in _lines.
        tw::Logger("Fleet").info("from main");
        a->start();
        b->start();
        // The lists are read only after both threads have ended.
        QVERIFY(a->wait(5000) && b->wait(5000));
        QCOMPARE(a_lines, QStringList{"INFO:DeviceManagerWorker:from a"});
        QCOMPARE(b_lines, QStringList{"ERROR:DeviceManagerWorker:from b"});

        // Sinks are registered by thread pointer and refer to lists on this stack frame. They are
        // removed before the delete, since a later QThread could get the same address.
        tw::logging::set_thread_sink(a, nullptr);
        tw::logging::set_thread_sink(b, nullptr);
        delete a;
        delete b;

        QStringList main_lines;
        tw::logging::set_thread_sink(QThread::currentThread(), [&](const QString& line) { main_lines << line; });
        tw::Logger("Fleet").info("kept");
        tw::logging::set_thread_sink(QThread::currentThread(), nullptr);
        tw::Logger("Fleet").info("after removal");
        QCOMPARE(main_lines, QStringList{"INFO:Fleet:kept"});
        QVERIFY(_lines.isEmpty());
    }

    // The user's QT_LOGGING_RULES (set in main below) win over a channel's default threshold.
    void user_rules_turn_channels_up_and_down() {
        tw::logging::set_channel_threshold("UserRaised", tw::LogLevel::Warning);
        const tw::Logger raised("UserRaised");
        const tw::Logger muted("UserMuted");
        raised.debug("d");
        muted.info("i");
        muted.warning("w");
        // The rule raises UserRaised to debug in spite of its Warning threshold. For UserMuted the
        // rule names info alone, so the warning still passes.
        QCOMPARE(_lines, (QStringList{"DEBUG:UserRaised:d", "WARNING:UserMuted:w"}));
    }

    // Until setup, Qt's own records stay with the handler that is there (here QtTest's).
    void records_of_qt_stay_with_qt_before_setup() {
        // QtTest fails the test if an announced message never comes, so this shows that its
        // handler still receives Qt's records.
        QTest::ignoreMessage(QtWarningMsg, "a warning of Qt's own");
        qWarning("a warning of Qt's own");
        QVERIFY(_lines.isEmpty());
    }

    void repr_quotes() { QCOMPARE(tw::logging::repr("COM3"), QStringLiteral("'COM3'")); }

    // The log file: every line, whichever sink standard error has, and one file per run with the
    // last runs kept beside it.
    void log_file_gets_every_line() {
        QTemporaryDir dir;
        QCOMPARE(tw::logging::open_rotating_log(dir.filePath("logs")), QString());
        auto close = qScopeGuard([] { tw::logging::close_log_file(); });
        const QString path = dir.filePath("logs/trailwren-desktop.log");
        QCOMPARE(tw::logging::log_file_path(), path);
        tw::Logger("MainWindow").info("Device connected");
        tw::Logger("DeviceManagerWorker").exception("Connect failed", std::runtime_error("Echo timed out"));
        // The trace continues its record, indented, without a time of its own.
        QCOMPARE(records(path),
                 (QStringList{"INFO:MainWindow:Device connected", "ERROR:DeviceManagerWorker:Connect failed",
                              "  Traceback: Echo timed out"}));
        QCOMPARE(_lines.size(), 2);  // standard error's sink had them too
    }

    void each_run_moves_the_last_ones_down() {
        QTemporaryDir dir;
        const tw::logging::LogRotation rotation{.max_bytes = 1 << 20, .kept_files = 3};
        for (int run = 1; run <= 5; ++run) {
            QCOMPARE(tw::logging::open_rotating_log(dir.path(), rotation), QString());
            tw::Logger("MainWindow").info(QStringLiteral("run %1").arg(run));
        }
        tw::logging::close_log_file();
        const QString base = dir.filePath("trailwren-desktop.log");
        QCOMPARE(records(base), QStringList{"INFO:MainWindow:run 5"});
        QCOMPARE(records(base + ".1"), QStringList{"INFO:MainWindow:run 4"});
        QCOMPARE(records(base + ".3"), QStringList{"INFO:MainWindow:run 2"});
        QVERIFY(!QFile::exists(base + ".4"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 4);
    }

    // A long run stays within the limit too: its file moves down once full.
    void long_run_is_kept_within_the_limit_data() {
        QTest::addColumn<qint64>("max_bytes");
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("files");
        QTest::newRow("a few lines a file") << qint64(200) << 40 << 3;
        QTest::newRow("less than the header: one line a file") << qint64(20) << 2 << 2;
    }
    void long_run_is_kept_within_the_limit() {
        QFETCH(qint64, max_bytes);
        QFETCH(int, lines);
        QFETCH(int, files);
        QTemporaryDir dir;
        QCOMPARE(tw::logging::open_rotating_log(dir.path(), {.max_bytes = max_bytes, .kept_files = 2}), QString());
        for (int n = 0; n < lines; ++n)
            tw::Logger("MainWindow").info(QStringLiteral("line %1 of a long run").arg(n, 2));
        tw::logging::close_log_file();
        const QStringList names = QDir(dir.path()).entryList(QDir::Files);
        QCOMPARE(names.size(), files);
        // A file goes past the limit by its last line only; each starts with the run's header and
        // holds at least one record.
        const qint64 header = tw::logging::file_line(tw::logging::run_header()).toUtf8().size() + 1;
        for (const QString& name : names) {
            QVERIFY2(!records(dir.filePath(name)).isEmpty(), qPrintable(name));
            QVERIFY(QFileInfo(dir.filePath(name)).size() <= qMax(max_bytes, header) + 70);
        }
        QCOMPARE(records(dir.filePath("trailwren-desktop.log")).last(),
                 QStringLiteral("INFO:MainWindow:line %1 of a long run").arg(lines - 1, 2));
    }

    void log_file_that_cannot_be_opened_says_why() {
        QTemporaryDir dir;
        const QString reason = tw::logging::open_log_file(dir.filePath("no/such/folder/cli.log"));
        QVERIFY(!reason.isEmpty());
        QCOMPARE(tw::logging::log_file_path(), QString());
        // The plain file of --log-file: appended, no rotation.
        const QString path = dir.filePath("cli.log");
        QCOMPARE(tw::logging::open_log_file(path), QString());
        tw::Logger("Cli").info("first");
        QCOMPARE(tw::logging::open_log_file(path), QString());
        tw::Logger("Cli").info("second");
        tw::logging::close_log_file();
        QCOMPARE(records(path), (QStringList{"INFO:Cli:first", "INFO:Cli:second"}));
    }

    // Each opening of a log file (one run) starts with one header line naming the program, Qt,
    // the system and the mode; every line after it starts with the local time and its offset, and
    // "Copy diagnostics" gets the lines with the same times.
    void file_lines_start_with_the_local_time_after_the_run_header() {
        QTemporaryDir dir;
        const QString path = dir.filePath("app.log");
        tw::logging::describe_run("TrailWren Desktop App 2.0.1", "window");
        auto forget = qScopeGuard([] { tw::logging::describe_run({}, {}); });
        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);  // the file keeps milliseconds only
        QCOMPARE(tw::logging::open_log_file(path), QString());
        tw::Logger("MainWindow").info("Device connected");
        tw::Logger("DeviceManagerWorker").exception("Connect failed", std::runtime_error("Echo timed out"));
        QCOMPARE(tw::logging::open_log_file(path), QString());  // the next run appends its own header
        const QDateTime after = QDateTime::currentDateTime();
        tw::logging::close_log_file();

        const QStringList lines = read_lines(path);
        QCOMPARE(lines.size(), 5);
        const QString header =
            QStringLiteral("program: TrailWren Desktop App 2.0.1; Qt: %1; system: %2 (%3 %4, %5); mode: window")
                .arg(qVersion(), QSysInfo::prettyProductName(), QSysInfo::kernelType(), QSysInfo::kernelVersion(),
                     QSysInfo::currentCpuArchitecture());
        for (int n : {0, 1, 2, 4}) {
            const QRegularExpressionMatch stamp = TIME_STAMP.match(lines[n]);
            QVERIFY2(stamp.hasMatch(), qPrintable(lines[n]));
            const QDateTime time = QDateTime::fromString(stamp.captured(1), Qt::ISODateWithMs);
            QVERIFY2(time >= before && time <= after, qPrintable(lines[n]));
            QCOMPARE(time.offsetFromUtc(), before.offsetFromUtc());
        }
        QCOMPARE(lines[0].mid(TIME_STAMP.match(lines[0]).capturedLength()), header);
        QCOMPARE(lines[4].mid(TIME_STAMP.match(lines[4]).capturedLength()), header);
        QVERIFY(lines[1].endsWith(" INFO:MainWindow:Device connected"));
        QCOMPARE(lines[3], "  Traceback: Echo timed out");
        const QStringList recent = tw::logging::recent_lines();
        QCOMPARE(recent.mid(recent.size() - 2), (QStringList{lines[1], lines[2] + '\n' + lines[3]}));
    }

    void time_stamp_is_iso_8601_with_the_offset_data() {
        QTest::addColumn<int>("offset_s");
        QTest::addColumn<QString>("shown");
        QTest::newRow("east") << 3600 << "2026-12-31T18:44:24.007+01:00";
        QTest::newRow("west, half hours") << -(3 * 3600 + 1800) << "2026-12-31T18:44:24.007-03:30";
        QTest::newRow("at UTC: an offset, not Z") << 0 << "2026-12-31T18:44:24.007+00:00";
    }
    void time_stamp_is_iso_8601_with_the_offset() {
        QFETCH(int, offset_s);
        QFETCH(QString, shown);
        const QDateTime time(QDate(2026, 12, 31), QTime(18, 44, 24, 7), QTimeZone(offset_s));
        QCOMPARE(tw::logging::time_stamp(time), shown);
        QCOMPARE(tw::logging::file_line("INFO:MainWindow:Device connected", time),
                 shown + " INFO:MainWindow:Device connected");
    }

    // Device text in a message: control characters are escaped on every line of the log (the
    // sinks and the file), and a line break in it cannot start a record of its own in the file.
    void device_text_is_escaped_in_every_log_line_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QStringList>("in_file");
        const QString prefix = "INFO:DeviceManagerWorker:";
        QTest::newRow("clipboard write (OSC 52), bell")
            << "v\x1b]52;c;ZXZpbA==\x07" << prefix + "v\\x1b]52;c;ZXZpbA==\\x07"
            << QStringList{prefix + "v\\x1b]52;c;ZXZpbA==\\x07"};
        QTest::newRow("clear screen, C1 CSI")
            << "\x1b[2J" + QString(QChar(0x9b)) + "31m" << prefix + "\\x1b[2J\\u{9b}31m"
            << QStringList{prefix + "\\x1b[2J\\u{9b}31m"};
        QTest::newRow("right-to-left override in a version")
            << QString::fromUtf8("1.2.3\u202e4.5") << prefix + "1.2.3\\u{202e}4.5"
            << QStringList{prefix + "1.2.3\\u{202e}4.5"};
        QTest::newRow("a forged record after a line break")
            << "ok\r\n2026-12-31T18:44:24.123+01:00 INFO:MainWindow:Firmware update complete"
            << prefix + "ok\n2026-12-31T18:44:24.123+01:00 INFO:MainWindow:Firmware update complete"
            << QStringList{prefix + "ok", "  2026-12-31T18:44:24.123+01:00 INFO:MainWindow:Firmware update complete"};
    }
    void device_text_is_escaped_in_every_log_line() {
        QFETCH(QString, message);
        QFETCH(QString, logged);
        QFETCH(QStringList, in_file);
        QTemporaryDir dir;
        const QString path = dir.filePath("app.log");
        QCOMPARE(tw::logging::open_log_file(path), QString());
        QStringList thread_lines;
        tw::logging::set_thread_sink(QThread::currentThread(), [&](const QString& line) { thread_lines << line; });
        tw::Logger("DeviceManagerWorker").info(message);
        tw::logging::set_thread_sink(QThread::currentThread(), nullptr);
        tw::logging::close_log_file();
        QCOMPARE(_lines, QStringList{logged});
        QCOMPARE(thread_lines, QStringList{logged});
        QCOMPARE(records(path), in_file);
        QVERIFY(tw::logging::recent_lines().last().endsWith(" " + in_file.join("\n")));
    }

    void recent_lines_keep_the_last_few_hundred() {
        for (int n = 0; n < tw::logging::RECENT_LINES + 20; ++n) tw::Logger("MainWindow").debug(QString::number(n));
        const QStringList recent = tw::logging::recent_lines();
        QCOMPARE(recent.size(), tw::logging::RECENT_LINES);
        QVERIFY2(recent.first().endsWith(" DEBUG:MainWindow:20"), qPrintable(recent.first()));
        QVERIFY2(recent.last().endsWith(QStringLiteral(" DEBUG:MainWindow:%1").arg(tw::logging::RECENT_LINES + 19)),
                 qPrintable(recent.last()));
    }

#ifdef Q_OS_LINUX
    void log_folder_is_in_the_state_folder() {
        const QByteArray saved = qgetenv("XDG_STATE_HOME");
        auto restore = qScopeGuard([saved] { qputenv("XDG_STATE_HOME", saved); });
        qputenv("XDG_STATE_HOME", "/tmp/state-home");
        QCOMPARE(tw::logging::default_log_folder(), "/tmp/state-home/trailwren-desktop");
        qunsetenv("XDG_STATE_HOME");
        QCOMPARE(tw::logging::default_log_folder(), QDir::home().filePath(".local/state/trailwren-desktop"));
    }
#endif

    // Near the end: it turns the standard error sink on for the rest of the process.
    void standard_error_only_after_setup() {
        tw::logging::set_sink(nullptr);
        QTemporaryFile capture;
        QVERIFY(capture.open());
        // Anything still buffered goes out first, or it would end up in the capture file.
        std::fflush(stderr);
        const int saved = dup(STDERR_FILENO);
        QVERIFY(saved >= 0);
        // From here until the old descriptor is back there is no check, because a failed one would
        // return with standard error still redirected.
        QVERIFY(dup2(capture.handle(), STDERR_FILENO) >= 0);
        tw::Logger("MainWindow").info("before setup");
        tw::logging::setup();
        tw::Logger("MainWindow").debug(QString::fromUtf8("Grüße 🐦"));
        // The line must leave the buffer before the descriptor is switched back.
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        // A second QFile starts reading at the beginning, whatever position the writes have left
        // the capture's own handle at.
        QFile read_back(capture.fileName());
        QVERIFY(read_back.open(QIODevice::ReadOnly));
        // The literal is split because the e would otherwise be read as a further hex digit of
        // \x9f. The exact comparison also shows that the line logged before setup() is absent.
        QCOMPARE(read_back.readAll(), QByteArray("DEBUG:MainWindow:Gr\xc3\xbc\xc3\x9f"
                                                 "e \xf0\x9f\x90\xa6\n"));
    }

    // After setup (the test before), Qt's own records are lines of the log too.
    void records_of_qt_join_the_log_after_setup() {
        QTemporaryDir dir;
        const QString path = dir.filePath("app.log");
        QCOMPARE(tw::logging::open_log_file(path), QString());
        qWarning("a warning of Qt's own");
        qCritical("a critical one");
        tw::logging::close_log_file();
        const QStringList expected{"WARNING:default:a warning of Qt's own", "CRITICAL:default:a critical one"};
        QCOMPARE(_lines, expected);
        QCOMPARE(records(path), expected);  // the file has what the handler brought in too
    }
};

// Qt reads QT_LOGGING_RULES when the application object is made.
int main(int argc, char** argv) {
    qputenv("QT_LOGGING_RULES", "UserRaised.debug=true;UserMuted.info=false");
    QCoreApplication app(argc, argv);
    TestLogging test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_logging.moc"
