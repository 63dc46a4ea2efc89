// The Debian package, built by CPack from this build tree: its control fields (Depends from
// dpkg-shlibdeps), its contents, its maintainer scripts with and without a running udev, the
// unpacked program finding its data, and what Debian's own validators say about it.
#include "support/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// An exit_code of -1 stands for a program that did not start, crashed or ran out of time; output
// then helps to tell why.
struct Run {
    int exit_code = -1;
    QString output;  // standard output and error together
};

// Blocks until the program ends, with both output channels merged so that a failed check can show
// them in the order they came.
Run run(const QString& program, const QStringList& args, int timeout_ms = 120000,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    // False for a timeout and also for a program that could not be started. After kill() the
    // second wait collects the process, so its remaining output can be read.
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished();
        // Both values go into one arg() call, so a "%1" within the program's output is not taken
        // for a placeholder.
        return {-1, QStringLiteral("%1 did not finish: %2").arg(program, QString::fromLocal8Bit(process.readAll()))};
    }
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return {code, QString::fromLocal8Bit(process.readAll())};
}

// An unreadable or missing file gives an empty string, the same as an empty file;
// maintainer_scripts relies on this when no call was logged.
QString text_of(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

// The package is built and unpacked once in initTestCase, and the tests then read the .deb, the
// unpacked tree and the control files. Nothing is installed on the system, and the temporary
// folder is removed with the object.
class TestPackage : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _deb;
    QString _root;     // the package unpacked
    QString _control;  // its control files

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable(QStringLiteral("dpkg-deb")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("dpkg-shlibdeps")).isEmpty())
            QSKIP("dpkg-deb and dpkg-shlibdeps (dpkg-dev) are needed to build the package");
        // The architecture is part of the package's file name. Its output ends in a newline, hence
        // the trimmed() below.
        const Run arch = run(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")});
        QCOMPARE(arch.exit_code, 0);
        // The package goes to the temporary folder, not the build tree. Building may take longer
        // than run() allows by default, so the limit is raised to five minutes.
        const Run cpack = run(TW_CPACK_COMMAND,
                              {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), _dir.path(),
                               QStringLiteral("--config"), QStringLiteral(TW_BUILD_DIR "/CPackConfig.cmake")},
                              300000);
        QVERIFY2(cpack.exit_code == 0, qPrintable(cpack.output));
        // The name is put together from version and architecture and not searched for, so a
        // package under another name fails the next check, which prints CPack's output.
        _deb = _dir.filePath(QStringLiteral("trailwren-desktop_%1_%2.deb").arg(TW_VERSION, arch.output.trimmed()));
        QVERIFY2(QFileInfo::exists(_deb), qPrintable(cpack.output));
        _root = _dir.filePath(QStringLiteral("root"));
        _control = _dir.filePath(QStringLiteral("control"));
        // -x unpacks the files and -e the control area with the maintainer scripts; neither runs
        // those scripts.
        QCOMPARE(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), _deb, _root}).exit_code, 0);
        QCOMPARE(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-e"), _deb, _control}).exit_code, 0);
    }

    void control_fields() {
        const QString fields = text_of(QDir(_control).filePath(QStringLiteral("control")));
        // The newlines on both sides make this a whole-line match: a version 1.2 would not be
        // satisfied by "Version: 1.2.1".
        QVERIFY(fields.contains(QStringLiteral("\nVersion: %1\n").arg(TW_VERSION)));
        // Package may be the very first field, with no newline before it, so both positions are
        // accepted.
        QVERIFY(fields.contains(QLatin1String("\nPackage: trailwren-desktop\n")) ||
                fields.startsWith(QLatin1String("Package: trailwren-desktop\n")));
        // MultilineOption lets ^ and $ match at each line, and the dot stops at a newline, so the
        // capture is the rest of the Depends line.
        const QRegularExpressionMatch depends =
            QRegularExpression(QStringLiteral("^Depends: (.*)$"), QRegularExpression::MultilineOption).match(fields);
        QVERIFY2(depends.hasMatch(), qPrintable(fields));
        // What the binaries link, as dpkg-shlibdeps names the libraries' packages. (QCoro's
        // library is not among them: what the program uses of it is all in its headers.)
        for (const char* library :
             {"libqt6core6", "libqt6widgets6", "libqt6serialport6", "libqt6network6", "libftdi1", "libzip", "libssl"})
            QVERIFY2(QRegularExpression(QStringLiteral("(^|, )%1[^ ,]* \\(").arg(QLatin1String(library)))
                         .match(depends.captured(1))
                         .hasMatch(),
                     qPrintable(QStringLiteral("%1 missing in Depends: %2").arg(library, depends.captured(1))));
        // The update history's SQLite driver is a plugin, loaded at run time: named by hand.
        QVERIFY2(
            QRegularExpression(QStringLiteral("(^|, )libqt6sql6-sqlite($|,)")).match(depends.captured(1)).hasMatch(),
            qPrintable(depends.captured(1)));
    }

    void contents() {
        const Run listing = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), _deb});
        QCOMPARE(listing.exit_code, 0);
        QStringList paths;
        // The path is the last column of the listing, so taking the text after the last space
        // works for paths without spaces.
        for (const QString& line : listing.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            paths << line.section(QLatin1Char(' '), -1);
        for (const char* path :
             {"./usr/bin/trailwren-desktop", "./usr/bin/trailwren-cli", "./usr/lib/trailwren-desktop/VERSION",
              "./usr/lib/trailwren-desktop/tools/network_info", "./usr/lib/udev/rules.d/60-trailwren.rules",
              "./usr/share/applications/trailwren-desktop.desktop",
              "./usr/share/icons/hicolor/16x16/apps/trailwren-desktop.png",
              "./usr/share/icons/hicolor/256x256/apps/trailwren-desktop.png",
              "./usr/share/metainfo/com.quorvel.TrailWrenDesktop.metainfo.xml",
              "./usr/share/doc/trailwren-desktop/copyright", "./usr/share/doc/trailwren-desktop/changelog.gz",
              "./usr/share/man/man1/trailwren-cli.1.gz", "./usr/share/man/man1/trailwren-desktop.1.gz",
              "./usr/share/bash-completion/completions/trailwren-cli"})
            QVERIFY2(paths.contains(QLatin1String(path)), path);
        // The package may put files nowhere but under /usr; "./" is the entry for the root itself.
        // The simulator's name must not turn up in a path.
        for (const QString& path : paths) {
            QVERIFY2(path == QLatin1String("./") || path.startsWith(QLatin1String("./usr/")), qPrintable(path));
            QVERIFY2(!path.contains(QLatin1String("trailwren-sim")), qPrintable(path));
        }
        const QString metainfo = text_of(
            QDir(_root).filePath(QStringLiteral("usr/share/metainfo/com.quorvel.TrailWrenDesktop.metainfo.xml")));
        // The closing quote after the version keeps a longer version number from matching; the
        // date is left open.
        QVERIFY(metainfo.contains(QStringLiteral("<release version=\"%1\" date=\"").arg(TW_VERSION)));
        QVERIFY(metainfo.contains(QLatin1String("<modalias>usb:v0403p6015d*</modalias>")));
    }

    // The scripts reload and re-trigger udev only when udev answers; in a container it does not.
    void maintainer_scripts_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("udev_running");
        // The exact udevadm calls expected, in order, one string for each call with its arguments
        // joined by spaces.
        QTest::addColumn<QStringList>("calls");
        const QStringList ping{"control --ping"};
        // The two literals after the comma-separated reload entry join into a single string, so
        // trigger is one call, not two. With the ping in front, the list has three entries.
        const QStringList reload = ping + QStringList{"control --reload-rules",
                                                      "trigger --action=change --subsystem-match=usb "
                                                      "--subsystem-match=tty"};
        QTest::newRow("postinst with udev") << "postinst"
                                            << "configure" << true << reload;
        QTest::newRow("postinst without udev") << "postinst"
                                               << "configure" << false << ping;
        QTest::newRow("postrm with udev") << "postrm"
                                          << "remove" << true << reload;
        QTest::newRow("postrm purge") << "postrm"
                                      << "purge" << true << reload;
        QTest::newRow("postrm without udev") << "postrm"
                                             << "remove" << false << ping;
        // An upgrade must not touch udev, so even the ping is missing from the expected calls.
        QTest::newRow("postrm upgrade") << "postrm"
                                        << "upgrade" << true << QStringList{};
    }
    void maintainer_scripts() {
        QFETCH(QString, script);
        QFETCH(QString, action);
        QFETCH(bool, udev_running);
        QFETCH(QStringList, calls);
        const QString path = QDir(_control).filePath(script);
        // dpkg-deb -e keeps the file modes, and the script is started directly below, so it must
        // be executable as packaged.
        QVERIFY(QFileInfo(path).isExecutable());

        // A udevadm that records its arguments; its ping fails when udev is not running.
        QTemporaryDir bin;
        const QString log = bin.filePath(QStringLiteral("calls"));
        QFile fake(bin.filePath(QStringLiteral("udevadm")));
        QVERIFY(fake.open(QIODevice::WriteOnly));
        // The script appends its arguments as one line to the log, then exits with %2 if the call
        // was the ping. Other calls end with a successful test and so return 0.
        fake.write(QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\n[ \"$*\" != 'control --ping' ] || exit %2\n")
                       .arg(log, udev_running ? QStringLiteral("0") : QStringLiteral("1"))
                       .toUtf8());
        // Must be closed before it is run: the text has to be on disk, and Linux refuses to
        // execute a file that is open for writing.
        fake.close();
        fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), bin.path() + QStringLiteral(":/usr/bin:/bin"));

        const Run result = run(path, {action}, 30000, env);
        // Holds for the rows without udev too: a failing ping must not make the script fail, which
        // would make dpkg report the installation or removal as failed.
        QVERIFY2(result.exit_code == 0, qPrintable(result.output));
        // If udevadm was not called there is no log, text_of returns an empty string and the split
        // gives an empty list, as the upgrade row expects.
        QCOMPARE(text_of(log).split(QLatin1Char('\n'), Qt::SkipEmptyParts), calls);
    }

    // Unpacked anywhere, the program finds the data folder beside it, and reads VERSION for its
    // title there.
    void unpacked_program_finds_its_data_folder() {
        const QString bin = QDir(_root).filePath(QStringLiteral("usr/bin"));
        const QString data = find_app_data_dir(bin);
        // The temporary folder may be reached through a symbolic link, so the expected path is
        // made canonical before the comparison.
        QCOMPARE(data, QDir(QDir(_root).filePath(QStringLiteral("usr/lib/trailwren-desktop"))).canonicalPath());
        QCOMPARE(text_of(QDir(data).filePath(QStringLiteral("VERSION"))).trimmed(), QStringLiteral(TW_VERSION));

        // An empty configuration folder keeps the developer's own settings out of the run, and the
        // offscreen platform lets the program start without a display.
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
        env.remove(QStringLiteral("TRAILWREN_VIRTUAL_PORTS"));
        QProcess app;
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QDir(bin).filePath(QStringLiteral("trailwren-desktop")), {});
        QVERIFY(app.waitForStarted());
        // The window is built once the configuration tab has taken the first state; the title
        // was set just before that, and a VERSION it could not read would have been logged.
        QString output;
        const QString built = QStringLiteral("INFO:ConfigTab:Handling device disconnect in Config Tab");
        // The condition is evaluated again and again, and each pass appends what has arrived
        // since. A line split between two reads is thus still found, and the earlier text stays
        // available for the version check below.
        QTRY_VERIFY_WITH_TIMEOUT((output += QString::fromLocal8Bit(app.readAll())).contains(built), 30000);
        // The program is asked to end first and killed after five seconds, so a hang on exit does
        // not hold up the test.
        app.terminate();
        if (!app.waitForFinished(5000)) app.kill();
        QVERIFY2(!output.contains(QLatin1String("Could not read version file")), qPrintable(output));
    }

    void validators_data() {
        QTest::addColumn<QString>("tool");
        // The arguments hold placeholders, as the paths depend on the temporary folder: "DEB"
        // stands for the package and "usr/..." for a file in the unpacked tree. validators() fills
        // them in.
        QTest::addColumn<QStringList>("args");
        QTest::newRow("appstream") << "appstreamcli"
                                   << QStringList{"validate", "--no-net",
                                                  "usr/share/metainfo/com.quorvel.TrailWrenDesktop.metainfo.xml"};
        QTest::newRow("desktop entry") << "desktop-file-validate"
                                       << QStringList{"usr/share/applications/trailwren-desktop.desktop"};
        // lintian's exit status follows errors alone, so its warnings do not fail the test.
        QTest::newRow("lintian") << "lintian" << QStringList{"--fail-on", "error", "DEB"};
    }
    void validators() {
        QFETCH(QString, tool);
        QFETCH(QStringList, args);
        // Skips just this row, so the other validators still run when one is not installed.
        if (QStandardPaths::findExecutable(tool).isEmpty())
            QSKIP(qPrintable(tool + QStringLiteral(" is not installed (scripts/setup installs it)")));
        // QFETCH made a copy of the row's list, so it can be changed in place.
        for (QString& arg : args) {
            if (arg == QLatin1String("DEB")) arg = _deb;
            else if (arg.startsWith(QLatin1String("usr/"))) arg = QDir(_root).filePath(arg);
        }
        const Run result = run(tool, args, 300000);
        QVERIFY2(result.exit_code == 0, qPrintable(result.output));
    }
};

// The test itself needs no display: it gets a QCoreApplication, and the desktop program runs as a
// separate process.
QTEST_GUILESS_MAIN(TestPackage)
#include "test_package.moc"
