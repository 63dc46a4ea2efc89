// The main window's network info page: the flow's page on the widgets, programming a file
// through the window's device manager, the download (folder dialog, progress window, the
// downloader's reports) with a stand-in for the download tool, the message handlers, and
// programming against the virtual tracker. The flow's own rules are tested without a window
// (test_network_info_flow).
#include "device/workers/device_mgr_worker.h"
#include "gui/common_dialogs.h"
#include "gui/main_window.h"
#include "gui/progress_dialog.h"
#include "main_window_test_support.h"
#include "support/clock.h"
#include "support/log_capture.h"
#include "support/scripted_responder.h"
#include "support/sim_process.h"
#include "support/test_clocks.h"
#include "support/window_test_main.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

// Creates the parent folders first, so tests can name paths in subfolders that do not exist yet,
// and replaces a file already there. A failed open marks the test as failed, but QVERIFY2 returns
// just from this helper: the calling test goes on.
void write_file(const QString& path, const QByteArray& data, QFileDevice::Permissions extra = {}) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(data);
    file.close();
    // setPermissions replaces the whole set, so the current bits are kept and the extra ones
    // added. With ExeOwner alone a shell script would be executable but not readable, and sh could
    // not run it.
    if (extra) file.setPermissions(file.permissions() | extra);
}

// Answers the folder dialog once its event loop runs: the folder, or "" to cancel.
void answer_folder_dialog(const QString& folder, QString* title) {
    // Call this before the click that opens the dialog. The dialog's modal loop holds up the
    // click, and this timer fires inside that loop. If it fires too early it arms itself again
    // until the dialog is up. The string behind title must live until then.
    QTimer::singleShot(0, [folder, title] {
        // The cast also gives null when some other modal window is in front, so that case is
        // retried like no window at all.
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            answer_folder_dialog(folder, title);
            return;
        }
        *title = dialog->windowTitle();
        if (folder.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->setDirectory(folder);
        dialog->selectFile(folder);
        // QFileDialog declares accept() as protected, so the slot is called by name through the
        // meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
    });
}

// Ten bytes at address 0, then the end record.
const QByteArray HEX_FILE = ":0A0000000102030405060708090ABF\n:00000001FF\n";

}  // namespace

// Qt Test runs the private slots in order, with init() before and cleanup() after each test and
// each data row. Window, responder and log are therefore new each time, while the temporary folder
// and the environment last for the whole run. That is why the tests keep their files in subfolders
// of their own.
class TestMainWindowNetworkInfo : public QObject {
    Q_OBJECT

    QTemporaryDir _files;
    // Declared before the responder and the log, so plain member destruction would take the window
    // last. cleanup() resets the three by hand to get the opposite order.
    std::unique_ptr<MainWindow> _window;
    // Stands in for the user at message boxes and records each box and each progress label. The
    // tests read those records instead of looking for box widgets.
    std::unique_ptr<ScriptedResponder> _boxes;
    std::unique_ptr<LogCapture> _log;

    // Valid from init() to cleanup(). The virtual tracker test drops the window for a while and
    // must not call this, or device(), in between.
    MainWindow& window() { return *_window; }
    // The window's own worker. Tests emit its signals directly to play a device's report without a
    // device.
    DeviceManagerWorker& device() { return *MainWindowProbe::device_mgr(*_window); }
    QStringList lines_starting(const QString& prefix) const {
        QStringList found;
        for (const QString& line : _log->lines())
            if (line.startsWith(prefix)) found << line;
        return found;
    }

    // A stand-in for the application in its internal-tool mode: "$6" is the hex file to write.
    QString fake_tool(const QString& name, const QByteArray& body) {
        const QString path = _files.filePath(name);
        // The execute bit lets the script be started as a program of its own; the first line hands
        // the body to sh.
        write_file(path, "#!/bin/sh\n" + body, QFileDevice::ExeOwner);
        return path;
    }

private slots:
    // Runs once, before the first init(), so each window is built with the server address already
    // set and Download is available.
    void initTestCase() {
        QVERIFY(_files.isValid());
        // Download asks a server; the stand-in tools never do.
        qputenv(NetworkInfo::URL_VAR, "https://network-info.example.com/blob");
    }

    // The log and the responder come before the window, so they are in place while its constructor
    // runs.
    void init() {
        _log = std::make_unique<LogCapture>();
        _boxes = std::make_unique<ScriptedResponder>();
        _window = std::make_unique<MainWindow>();
    }

    // Runs after a failed test too. The window goes first, while the responder and the log it may
    // still use exist.
    void cleanup() {
        _window.reset();
        _boxes.reset();
        _log.reset();
    }

    // Checks the window's own wiring. The download tests put a script in place of the program, so
    // they would not notice a wrong path here.
    void downloader_made_with_the_window() {
        QCOMPARE(window().network_info_flow().downloader().tool_path(),
                 MainWindow::resource_path("tools/network_info"));
    }

    void version_report_shows_on_the_tab() {
        window_test::enter_state(window(), UIState::ConnectedIdle);
        // There is no wait before the checks: the window has to handle the report before emit
        // returns.
        emit device().current_network_info_version(NetworkInfoVersion{"7", "abcdef"});
        QCOMPARE(window_test::widget<QLabel>(window(), "currentNetworkInfoVer")->text(), QStringLiteral("7"));
        QCOMPARE(window_test::widget<QLabel>(window(), "currentNetworkInfoSHAhash")->text(), QStringLiteral("abcdef"));
        // Disconnecting must clear both labels, or the tab would go on showing the values of a
        // device that is gone.
        window_test::enter_state(window(), UIState::Disconnected);
        QCOMPARE(window_test::widget<QLabel>(window(), "currentNetworkInfoVer")->text(), QStringLiteral("N/A"));
        QCOMPARE(window_test::widget<QLabel>(window(), "currentNetworkInfoSHAhash")->text(), QStringLiteral("N/A"));
    }

    // Against the window's device manager, which has no device: the request arrives trimmed,
    // fails, and the window comes back to idle.
    void program_sends_the_trimmed_path() {
        const QString file = _files.filePath("program/ni.bin");
        write_file(file, "blob");
        window_test::enter_state(window(), UIState::ConnectedIdle);
        // The spaces are there to be removed: the log line awaited below holds the bare path, so
        // an untrimmed request would never match.
        window_test::widget<QLineEdit>(window(), "lineEditNetworkInfoFile")->setText("  " + file + "  ");
        window_test::widget<QPushButton>(window(), "programNetworkInfoButton")->click();
        // The click itself sets Working, before the worker has answered. The request and its
        // failure then arrive through the event loop, hence the two waits below.
        QCOMPARE(window().state(), std::optional(UIState::Working));
        QCOMPARE(_boxes->progress_labels, QStringList{QString()});
        QTRY_VERIFY_WITH_TIMEOUT(
            _log->contains("DEBUG:DeviceManagerWorker:Processing operation: NetworkInfoUpdateOp(path=" +
                           tw::logging::repr(file) + ")"),
            20000);
        QTRY_COMPARE_WITH_TIMEOUT(window().state(), std::optional(UIState::ConnectedIdle), 20000);
        // Checked after the return to idle, since the progress window is up while the operation
        // runs.
        QVERIFY(!MainWindowProbe::progress(window())->isVisible());
        QCOMPARE(_boxes->boxes.last().icon, QMessageBox::Critical);
    }

    // The state column is both where the download starts and where it must end. program_enabled is
    // true just where a file was named and a tracker is connected, so the second row names a file
    // and still leaves Program disabled.
    void download_data() {
        QTest::addColumn<QString>("tool");  // shell body; "" : a missing program; "-" : no program at all
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("message");  // the box's text; %1 the folder
        QTest::addColumn<bool>("file_named");
        QTest::addColumn<bool>("program_enabled");

        // Each line end of the hex text becomes a backslash and an n, which keeps the script's
        // command on one line; the shell's printf turns them back into line ends.
        const QString writes_hex =
            QStringLiteral("printf '%1' > \"$6\"\n").arg(QString::fromLatin1(HEX_FILE).replace("\n", "\\n"));
        QTest::newRow("success while connected")
            << writes_hex << int(UIState::ConnectedIdle) << "Network info downloaded to %1" << true << true;
        QTest::newRow("success while disconnected")
            << writes_hex << int(UIState::Disconnected) << "Network info downloaded to %1" << true << false;
        QTest::newRow("tool fails") << "exit 3\n"
                                    << int(UIState::Disconnected) << "Network info download failed" << false << false;
        QTest::newRow("tool cannot start")
            << "" << int(UIState::ConnectedIdle)
            << "Network info download failed: the download tool could not be started" << false << false;
        // Reported within the start call itself, before the window's call returns.
        QTest::newRow("no program to start")
            << "-" << int(UIState::ConnectedIdle)
            << "Network info download failed: the download tool could not be started" << false << false;
    }

    void download() {
        QFETCH(QString, tool);
        QFETCH(int, state);
        QFETCH(QString, message);
        QFETCH(bool, file_named);
        QFETCH(bool, program_enabled);

        // A folder for each row, named after its tag, so a row cannot pick up a file that an
        // earlier one left.
        const QString folder = _files.filePath(QStringLiteral("download/") + QTest::currentDataTag());
        QDir().mkpath(folder);
        window().network_info_flow().downloader().set_program(tool == "-" ? QString()
                                                              : tool.isEmpty()
                                                                  ? _files.filePath("no such program")
                                                                  : fake_tool(QTest::currentDataTag(), tool.toUtf8()));
        window_test::enter_state(window(), UIState(state));
        // Kept to show below that the status text is the same after the download, whatever its
        // result.
        const QString status_before = window_test::widget<QLabel>(window(), "labelStatus")->text();

        QString title;
        answer_folder_dialog(folder, &title);
        // Returns after the dialog has closed and the download has been started, so title and
        // progress label can be checked at once. The box may come later, when the tool has ended,
        // hence the wait.
        window_test::widget<QPushButton>(window(), "downloadNetworkInfoButton")->click();
        QCOMPARE(title, QStringLiteral("Select folder for network info"));
        QCOMPARE(_boxes->progress_labels, QStringList{"Downloading network info"});

        QTRY_VERIFY_WITH_TIMEOUT(!_boxes->boxes.isEmpty(), 20000);
        QVERIFY(!MainWindowProbe::progress(window())->isVisible());
        // Exactly one box: a failure must not be reported a second time, for instance once for the
        // start and once for the end.
        QCOMPARE(_boxes->boxes.size(), 1);
        const ScriptedResponder::Box box = _boxes->boxes.first();
        QCOMPARE(box.icon, file_named ? QMessageBox::Information : QMessageBox::Critical);
        if (file_named) {
            // The box's text after the fixed words is the full path, and the same path must be in
            // the line edit, ready for programming.
            QCOMPARE(window_test::widget<QLineEdit>(window(), "lineEditNetworkInfoFile")->text(),
                     box.text.mid(QStringLiteral("Network info downloaded to ").size()));
            // For a folder /tmp/a the text must begin "Network info downloaded to
            // /tmp/a/TrailWrenNetworkInfo_". The rest of the file name is left open.
            QVERIFY(box.text.startsWith(message.arg(QDir(folder).filePath("TrailWrenNetworkInfo_"))));
            // The script's hex file holds ten data bytes, yet the resulting file has 196609, so
            // its size does not follow from the amount of data in the hex file.
            QCOMPARE(QFileInfo(window_test::widget<QLineEdit>(window(), "lineEditNetworkInfoFile")->text()).size(),
                     196609);
        } else {
            QVERIFY2(box.text.startsWith(message), qPrintable(box.text));
            QVERIFY(window_test::widget<QLineEdit>(window(), "lineEditNetworkInfoFile")->text().isEmpty());
        }
        QCOMPARE(window_test::widget<QPushButton>(window(), "programNetworkInfoButton")->isEnabled(), program_enabled);
        QCOMPARE(window_test::widget<QLabel>(window(), "labelStatus")->text(),
                 status_before);  // a download never changes the state
        QCOMPARE(window().state(), std::optional(UIState(state)));
    }

    // The box keeps its fixed text; the tool's own message, which says why, is its details.
    void failed_download_box_carries_the_tool_message() {
        const QString folder = _files.filePath("download/tool message");
        QDir().mkpath(folder);
        // The script writes its reason to standard error and ends with 2. The details must give
        // that reason first, then the line with the exit code.
        window().network_info_flow().downloader().set_program(fake_tool(
            "says why", "echo 'no download address: give --url or set TRAILWREN_NETWORK_INFO_URL' >&2\nexit 2\n"));
        QString title;
        answer_folder_dialog(folder, &title);
        window_test::widget<QPushButton>(window(), "downloadNetworkInfoButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!_boxes->boxes.isEmpty(), 20000);
        const ScriptedResponder::Box box = _boxes->boxes.first();
        QCOMPARE(box.text, "Network info download failed");
        QCOMPARE(box.details,
                 "no download address: give --url or set TRAILWREN_NETWORK_INFO_URL\n"
                 "The network info tool ended with code 2");
    }

    void disabled_buttons_say_why() {
        const QString file = _files.filePath("why/ni.bin");
        write_file(file, "blob");
        // The file exists, so the missing tracker is the one reason left. The steps below connect,
        // then name a missing file, then none, and expect the tooltip to follow each edit without
        // a change of state.
        window_test::widget<QLineEdit>(window(), "lineEditNetworkInfoFile")->setText(file);
        QCOMPARE(window_test::widget<QPushButton>(window(), "programNetworkInfoButton")->toolTip(),
                 "No tracker connected");
        window_test::enter_state(window(), UIState::ConnectedIdle);
        QVERIFY(window_test::widget<QPushButton>(window(), "programNetworkInfoButton")->isEnabled());
        QCOMPARE(window_test::widget<QPushButton>(window(), "programNetworkInfoButton")->toolTip(), QString());
        window_test::widget<QLineEdit>(window(), "lineEditNetworkInfoFile")->setText(file + ".missing");
        QCOMPARE(window_test::widget<QPushButton>(window(), "programNetworkInfoButton")->toolTip(),
                 "The file does not exist");
        window_test::widget<QLineEdit>(window(), "lineEditNetworkInfoFile")->clear();
        QCOMPARE(window_test::widget<QPushButton>(window(), "programNetworkInfoButton")->toolTip(), "No file chosen");

        // Without a server to ask, Download says what to set (seen from the next refresh).
        QVERIFY(window_test::widget<QPushButton>(window(), "downloadNetworkInfoButton")->isEnabled());
        const QByteArray address = qgetenv(NetworkInfo::URL_VAR);
        qunsetenv(NetworkInfo::URL_VAR);
        // Puts the address back even when a failed check returns early. The variable belongs to
        // the whole process, so without this the later tests would find Download disabled.
        auto restore = qScopeGuard([&address] { qputenv(NetworkInfo::URL_VAR, address); });
        window_test::enter_state(window(), UIState::Disconnected);
        QVERIFY(!window_test::widget<QPushButton>(window(), "downloadNetworkInfoButton")->isEnabled());
        QCOMPARE(window_test::widget<QPushButton>(window(), "downloadNetworkInfoButton")->toolTip(),
                 "No network info server is set. Set TRAILWREN_NETWORK_INFO_URL to the server's https address and "
                 "start the application again.");
    }

    void cancelled_folder_dialog_starts_nothing() {
        QString title;
        answer_folder_dialog(QString(), &title);
        window_test::widget<QPushButton>(window(), "downloadNetworkInfoButton")->click();
        QCOMPARE(title, QStringLiteral("Select folder for network info"));
        QVERIFY(_boxes->progress_labels.isEmpty());
        QVERIFY(!window().network_info_flow().downloader().is_running());
        // No folder has been taken over either: the cancel ends the flow before the downloader is
        // touched.
        QVERIFY(!window().network_info_flow().downloader().output_folder());
    }

    // A message moves the window to idle just from Working. From Disconnected it must not, or the
    // window would claim a connection it does not have.
    void messages_end_an_operation_data() {
        QTest::addColumn<bool>("error");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("state_after");
        QTest::newRow("info while working") << false << int(UIState::Working) << int(UIState::ConnectedIdle);
        QTest::newRow("error while working") << true << int(UIState::Working) << int(UIState::ConnectedIdle);
        QTest::newRow("info while disconnected") << false << int(UIState::Disconnected) << int(UIState::Disconnected);
        QTest::newRow("error while idle") << true << int(UIState::ConnectedIdle) << int(UIState::ConnectedIdle);
    }

    void messages_end_an_operation() {
        QFETCH(bool, error);
        QFETCH(int, state);
        QFETCH(int, state_after);
        window_test::enter_state(window(), UIState(state));
        // Shown by hand in each row, so that hiding it can be checked even in states with no
        // operation running.
        window_test::show_progress(window(), "Connecting");
        // The downloader's messages (the device manager's notice keeps its operation running).
        if (error) emit window().network_info_flow().downloader().error_message("Network info download failed");
        else emit window().network_info_flow().downloader().info_message("No network info on the device");
        QCOMPARE(window().state(), std::optional(UIState(state_after)));
        QVERIFY(!MainWindowProbe::progress(window())->isVisible());
        QCOMPARE(_boxes->boxes.size(), 1);
        QCOMPARE(_boxes->boxes.first().icon, error ? QMessageBox::Critical : QMessageBox::Information);
        QCOMPARE(_boxes->boxes.first().text, error ? QStringLiteral("Network info download failed")
                                                   : QStringLiteral("No network info on the device"));
    }

    // Programming against the virtual tracker: the new version and hash show on the tab.
    void program_on_the_virtual_tracker() {
        // The window from init() goes first; its successor is built once the simulator's ports and
        // the test clock are in place.
        _window.reset();
        SimProcess sim;
        // The simulator starts with version 1, as checked after connecting, and is told to report
        // 5 once it has been programmed.
        QVERIFY2(sim.start(QJsonObject{{"network", QJsonObject{{"new_version", "5"}}}}), qPrintable(sim.error()));
        sim.export_ports_env();
        window_test::WindowTestClock clock;  // fixed waits virtual, port polls real
        const tw::InstalledClock installed(clock);
        _window = std::make_unique<MainWindow>();
        window_test::connect_to_the_tracker(window());
        // A failed check inside the helper returns from the helper alone, so the test has to stop
        // here itself.
        if (QTest::currentTestFailed()) return;
        QCOMPARE(window().state(), std::optional(UIState::ConnectedIdle));
        QCOMPARE(window_test::widget<QLabel>(window(), "currentNetworkInfoVer")->text(), QStringLiteral("1"));

        // The same size as the file a download produces. The bytes are all alike, as the test
        // needs just their hash.
        const QByteArray blob(196609, '\x5a');
        const QString file = _files.filePath("sim/TrailWrenNetworkInfo.bin");
        write_file(file, blob);
        window_test::widget<QLineEdit>(window(), "lineEditNetworkInfoFile")->setText(file);
        QVERIFY(window_test::widget<QPushButton>(window(), "programNetworkInfoButton")->isEnabled());
        // Connecting has left boxes in the record; without them, the ones checked below come from
        // programming.
        _boxes->boxes.clear();
        window_test::widget<QPushButton>(window(), "programNetworkInfoButton")->click();
        // The click has already set Working, so this cannot pass on the idle state from before it.
        // The limit is two minutes.
        QTRY_VERIFY_WITH_TIMEOUT(window().state() == UIState::ConnectedIdle, 120000);
        QVERIFY(!_boxes->boxes.isEmpty());
        QCOMPARE(_boxes->boxes.last().text, QStringLiteral("Network Info update complete"));
        QCOMPARE(_boxes->boxes.last().icon, QMessageBox::Information);
        // What changed and how long it took, in plain sight under the text.
        const QString details = _boxes->boxes.last().informative;
        // The minutes are optional, since the time taken varies: both "Network info 1 -> 5, 42 s"
        // and "Network info 1 -> 5, 1 min 15 s" match.
        QVERIFY2(QRegularExpression("^Network info 1 -> 5, (\\d+ min )?\\d+ s$").match(details).hasMatch(),
                 qPrintable(details));
        // Both labels must have moved on without a reconnect. The expected hash is computed here
        // from the bytes written to the file, as lower-case hex, so it does not depend on the
        // application's own calculation.
        QCOMPARE(window_test::widget<QLabel>(window(), "currentNetworkInfoVer")->text(), QStringLiteral("5"));
        QCOMPARE(window_test::widget<QLabel>(window(), "currentNetworkInfoSHAhash")->text(),
                 QString::fromLatin1(QCryptographicHash::hash(blob, QCryptographicHash::Sha256).toHex()));
    }
};

int main(int argc, char** argv) {
    return run_window_test<TestMainWindowNetworkInfo>(argc, argv, {.private_tmp = false, .no_virtual_ports = true});
}

#include "test_main_window_network_info.moc"
