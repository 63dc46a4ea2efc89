// `cmake --install` lays the application out where a Linux desktop and the program itself
// find it: the executables, their data folder (VERSION, tools/), the .desktop file, the icons,
// the AppStream metainfo, the udev rule and the package documents; never the simulator.
#include "support/app_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

class TestAppInstall : public QObject {
    Q_OBJECT
private slots:
    void installed_layout() {
        QTemporaryDir prefix;
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(TW_CMAKE_COMMAND, {"--install", TW_BUILD_DIR, "--prefix", prefix.path()});
        QVERIFY(install.waitForFinished(120000));
        QVERIFY2(install.exitCode() == 0, install.readAll().constData());

        const QDir root(prefix.path());
        const QFileInfo exe(root.filePath("bin/trailwren-desktop"));
        QVERIFY(exe.isExecutable());
        // The program looks for its data relative to its own folder.
        const QString data = find_app_data_dir(exe.absolutePath());
        QCOMPARE(data, QDir(root.filePath("lib/trailwren-desktop")).canonicalPath());
        QFile version(QDir(data).filePath("VERSION"));
        QVERIFY(version.open(QIODevice::ReadOnly));
        QVERIFY(!version.readAll().trimmed().isEmpty());
        if (QFileInfo::exists(TW_BUILD_BIN_DIR "/tools/network_info"))
            QVERIFY(QFileInfo(QDir(data).filePath("tools/network_info")).isExecutable());

        QVERIFY(QFileInfo(root.filePath("bin/trailwren-cli")).isExecutable());
        QVERIFY(!QFileInfo::exists(root.filePath("bin/trailwren-sim")));
        for (const char* file :
             {"lib/udev/rules.d/60-trailwren.rules", "share/metainfo/com.quorvel.TrailWrenDesktop.metainfo.xml",
              "share/doc/trailwren-desktop/copyright", "share/doc/trailwren-desktop/changelog.gz"})
            QVERIFY2(QFileInfo(root.filePath(file)).isFile(), file);

        QSettings desktop(root.filePath("share/applications/trailwren-desktop.desktop"), QSettings::IniFormat);
        desktop.beginGroup("Desktop Entry");
        QCOMPARE(desktop.value("Exec").toString(), QStringLiteral("trailwren-desktop"));
        QCOMPARE(desktop.value("Icon").toString(), QStringLiteral("trailwren-desktop"));
        QCOMPARE(desktop.value("Type").toString(), QStringLiteral("Application"));
        for (int size : {16, 24, 32, 48, 256}) {
            const QImage icon(
                root.filePath(QStringLiteral("share/icons/hicolor/%1x%1/apps/trailwren-desktop.png").arg(size)));
            QCOMPARE(icon.size(), QSize(size, size));
        }
    }
};

QTEST_GUILESS_MAIN(TestAppInstall)
#include "test_app_install.moc"
