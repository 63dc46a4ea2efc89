// The process-wide log: line format, thresholds, and what reaches standard error.
#include "support/logging.h"

#include <QFile>
#include <QTemporaryFile>
#include <QTest>
#include <cstdio>
#include <stdexcept>
#include <unistd.h>

class TestLogging : public QObject {
    Q_OBJECT

    QStringList _lines;

private slots:
    void init() {
        _lines.clear();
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
        QCOMPARE(_lines, QStringList{expected});
    }

    void message_with_colons_and_non_ascii_is_kept_whole() {
        tw::Logger("NetworkInfo").info(QString::fromUtf8("C:\\Users\\jürgen: 🐦 done"));
        QCOMPARE(_lines, QStringList{QString::fromUtf8("INFO:NetworkInfo:C:\\Users\\jürgen: 🐦 done")});
    }

    void channel_threshold_filters_only_that_channel() {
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
        QCOMPARE(_lines.size(), 1);
        QVERIFY(_lines[0].startsWith("ERROR:DeviceManagerWorker:Connect failed\n"));
        QVERIFY(_lines[0].endsWith("Echo timed out"));
    }

    void repr_quotes() { QCOMPARE(tw::logging::repr("COM3"), QStringLiteral("'COM3'")); }

    // Last: it turns the standard error sink on for the rest of the process.
    void standard_error_only_after_setup() {
        tw::logging::set_sink(nullptr);
        QTemporaryFile capture;
        QVERIFY(capture.open());
        std::fflush(stderr);
        const int saved = dup(STDERR_FILENO);
        QVERIFY(saved >= 0);
        QVERIFY(dup2(capture.handle(), STDERR_FILENO) >= 0);
        tw::Logger("MainWindow").info("before setup");
        tw::logging::setup();
        tw::Logger("MainWindow").debug(QString::fromUtf8("Grüße 🐦"));
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        QFile read_back(capture.fileName());
        QVERIFY(read_back.open(QIODevice::ReadOnly));
        QCOMPARE(read_back.readAll(), QByteArray("DEBUG:MainWindow:Gr\xc3\xbc\xc3\x9f"
                                                 "e \xf0\x9f\x90\xa6\n"));
    }
};

QTEST_GUILESS_MAIN(TestLogging)
#include "test_logging.moc"
