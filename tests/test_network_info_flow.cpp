// The network info flow without a window: when Program and Download may be pressed and why not,
// what Program hands to the device manager, and how a download starts and ends. The test plays
// the window (its state, the folder dialog, the environment's download address) and the device
// manager (the requests it takes).
#include "gui/network_info_flow.h"
#include "support/log_capture.h"
#include "support/scripted_responder.h"
#include "support/window_test_main.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString ADDRESS = QStringLiteral("https://network-info.example.com/blob?token=secret");
// Compared word for word with the page's text, so a change of wording in the flow has to be made
// here as well.
const QString NO_SERVER = QStringLiteral(
    "No network info server is set. Set TRAILWREN_NETWORK_INFO_URL to the server's https address and start the "
    "application again.");
const QString NOT_HTTPS = QStringLiteral(
    "TRAILWREN_NETWORK_INFO_URL is not an https address. Set it to the network info server's https address and "
    "start the application again.");

// Creates missing parent folders first. Empty data still leaves an existing file of 0 bytes, which
// the refusal test needs.
void write_file(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(data);
}

}  // namespace

// Each test gets a new flow wired to the members below. The tests change those members, press the
// buttons by calling the flow, then read the page, the recorded requests and the signals.
class TestNetworkInfoFlow : public QObject {
    Q_OBJECT

    QTemporaryDir _files;
    // The state, the address and the folder answer are read through lambdas when the flow asks, so
    // a test can change them without building a new flow.
    std::optional<UIState> _state;
    QString _address;
    QString _folder_answer;  // what the folder dialog returns; "" : cancelled
    int _folder_asked = 0;
    // When false, start_update returns false and records nothing, as if no device manager were
    // there to take the request.
    bool _device_takes_requests = true;
    QStringList _requests;
    // Collects the message boxes that come up, so that tests can check their icon and texts, or
    // that there were none.
    std::unique_ptr<ScriptedResponder> _boxes;
    std::unique_ptr<LogCapture> _log;
    std::unique_ptr<NetworkInfoFlow> _flow;

    NetworkInfoFlow& flow() { return *_flow; }
    const NetworkInfoPage& page() { return _flow->page(); }
    // Changing _state alone tells the flow nothing; refresh_display() makes it read the state
    // again and work out the reasons anew.
    void set_state(UIState state) {
        _state = state;
        flow().refresh_display();
    }

private slots:
    void initTestCase() { QVERIFY(_files.isValid()); }

    void init() {
        _state = UIState::Disconnected;
        _address = ADDRESS;
        _folder_answer.clear();
        _folder_asked = 0;
        _device_takes_requests = true;
        _requests.clear();
        // The log and the responder are in place before the flow is built, and cleanup() takes
        // them down in the opposite order.
        _log = std::make_unique<LogCapture>();
        _boxes = std::make_unique<ScriptedResponder>();
        _flow =
            std::make_unique<NetworkInfoFlow>(NetworkInfoFlow::Context{.dialog_parent = nullptr,
                                                                       .state = [this] { return _state; },
                                                                       .choose_folder =
                                                                           [this] {
                                                                               // Counting the calls lets a test tell a dialog that
                                                                               // was never opened from one that was cancelled.
                                                                               ++_folder_asked;
                                                                               return _folder_answer;
                                                                           },
                                                                       .download_address = [this] { return _address; }},
                                              _files.filePath("tools/network_info"));
        flow().set_device(NetworkInfoFlow::Device{.start_update = [this](const QString& path) {
            // The refusal comes before the path is recorded, so _requests holds accepted requests
            // alone.
            if (!_device_takes_requests) return false;
            _requests << path;
            return true;
        }});
        // Never this test's own executable as the tool.
        flow().downloader().set_program(_files.filePath("no such program"));
        // Brings the page in line with the values set above, so each test starts from a
        // disconnected tracker and a valid address.
        flow().refresh_display();
    }

    void cleanup() {
        // The flow goes first, because its lambdas and message boxes use what the rest of the
        // fixture provides.
        _flow.reset();
        _boxes.reset();
        _log.reset();
    }

    void program_rule_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");  // %1: an existing file, %2: a folder
        // An empty reason means that Program may be pressed.
        QTest::addColumn<QString>("why_not");
        QTest::newRow("idle, file") << int(UIState::ConnectedIdle) << "%1"
                                    << "";
        // Blanks and tabs around the path do not count: the trimmed path names an existing file.
        QTest::newRow("idle, file with blanks around") << int(UIState::ConnectedIdle) << "  %1 \t"
                                                       << "";
        QTest::newRow("idle, missing file") << int(UIState::ConnectedIdle) << "%1.missing"
                                            << "The file does not exist";
        // An existing folder gets the same reason as a missing file, so existence alone is not
        // enough.
        QTest::newRow("idle, folder") << int(UIState::ConnectedIdle) << "%2"
                                      << "The file does not exist";
        QTest::newRow("idle, empty") << int(UIState::ConnectedIdle) << ""
                                     << "No file chosen";
        QTest::newRow("idle, blanks only") << int(UIState::ConnectedIdle) << "  "
                                           << "No file chosen";
        // This row and the next use a file that is fine, so the reason can come from the state
        // alone.
        QTest::newRow("disconnected, file") << int(UIState::Disconnected) << "%1"
                                            << "No tracker connected";
        QTest::newRow("working, file") << int(UIState::Working) << "%1"
                                       << "An operation is running";
    }

    // The text changing, and the state changing, each apply the rule.
    void program_rule() {
        QFETCH(int, state);
        QFETCH(QString, text);
        QFETCH(QString, why_not);
        const QString file = _files.filePath("rule/ni.bin");
        write_file(file, "blob");
        // The placeholders are replaced by hand, so rows without any, such as the empty one, pass
        // through unchanged.
        const QString named = QString(text).replace("%1", file).replace("%2", _files.filePath("rule"));

        // The state is fixed first, so the first comparison sees the effect of the new text.
        set_state(UIState(state));
        flow().set_path(named);
        QCOMPARE(page().why_no_program, why_not);
        // Moves to another state and back with the text untouched, for example Working,
        // ConnectedIdle, Working. The second comparison then shows that a state change alone
        // brings the right reason back.
        set_state(UIState(state) == UIState::ConnectedIdle ? UIState::Disconnected : UIState::ConnectedIdle);
        set_state(UIState(state));
        QCOMPARE(page().why_no_program, why_not);
    }

    void program_hands_over_the_trimmed_path_data() {
        QTest::addColumn<bool>("device_takes_it");
        QTest::newRow("device manager takes it") << true;
        QTest::newRow("no device manager just now") << false;
    }
    void program_hands_over_the_trimmed_path() {
        QFETCH(bool, device_takes_it);
        const QString file = _files.filePath("program/ni.bin");
        write_file(file, "blob");
        set_state(UIState::ConnectedIdle);
        flow().set_path("  " + file + "  ");
        // Set after the path, so the page has already allowed Program and the refusal comes at the
        // press itself.
        _device_takes_requests = device_takes_it;
        QSignalSpy starting(&flow(), &NetworkInfoFlow::update_starting);
        flow().program_clicked();
        // The request carries the path without the blanks that were put around it.
        QCOMPARE(_requests, device_takes_it ? QStringList{file} : QStringList{});
        // update_starting announces a request that was taken, so a refused one must not emit it.
        QCOMPARE(starting.size(), device_takes_it ? 1 : 0);
        // A missing device manager is passed over without a message box, unlike a file that cannot
        // be used.
        QVERIFY(_boxes->boxes.isEmpty());
    }

    // A file that cannot be network info is refused with its reason, and nothing is sent.
    void unusable_file_is_refused_before_sending_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("reason");
        QTest::newRow("empty") << qint64(0) << "The file is empty";
        // The blob has 196609 bytes, so this is one byte more than twice its size: 2 * 196609 + 1
        // = 393219.
        QTest::newRow("far larger than the blob")
            << 2 * NetworkInfo::BLOB_BYTES + 1 << "The file has 393219 bytes, far more than the device's network info";
    }
    void unusable_file_is_refused_before_sending() {
        QFETCH(qint64, size);
        QFETCH(QString, reason);
        // The size is part of the name, giving refused/0.bin and refused/393219.bin, so the rows
        // do not share a file.
        const QString file = _files.filePath(QStringLiteral("refused/%1.bin").arg(size));
        write_file(file, QByteArray(size, '\xff'));
        set_state(UIState::ConnectedIdle);
        flow().set_path(file);
        // The page still allows Program: it checks that the file exists, while the size is looked
        // at when the button is pressed.
        QCOMPARE(page().why_no_program, QString());
        QSignalSpy starting(&flow(), &NetworkInfoFlow::update_starting);
        flow().program_clicked();
        QCOMPARE(starting.size(), 0);
        QVERIFY(_requests.isEmpty());
        QCOMPARE(_boxes->boxes.size(), 1);
        QCOMPARE(_boxes->boxes.first().icon, QMessageBox::Critical);
        QCOMPARE(_boxes->boxes.first().text, "This network info file cannot be programmed");
        // Compared as a beginning, since more advice may follow the reason.
        QVERIFY2(_boxes->boxes.first().informative.startsWith(reason), qPrintable(_boxes->boxes.first().informative));
    }

    // Download needs a server to ask, not a tracker; without one it stays grey and says what
    // to set, and pressing it asks for no folder.
    void download_rule_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("why_not");
        QTest::newRow("https address, disconnected") << ADDRESS << int(UIState::Disconnected) << "";
        // A running operation blocks Program but not Download, whose rule looks at the address
        // alone.
        QTest::newRow("https address, working") << ADDRESS << int(UIState::Working) << "";
        QTest::newRow("no address") << "" << int(UIState::ConnectedIdle) << NO_SERVER;
        QTest::newRow("plain http") << "http://network-info.example.com/blob" << int(UIState::ConnectedIdle)
                                    << NOT_HTTPS;
        // The scheme is right but the host is empty, so checking for "https" at the start would
        // not be enough.
        QTest::newRow("https without a host") << "https:///blob" << int(UIState::ConnectedIdle) << NOT_HTTPS;
        // Without a scheme the text gets the same reason as plain http, not the one for a missing
        // address.
        QTest::newRow("not an address") << "network-info.example.com" << int(UIState::ConnectedIdle) << NOT_HTTPS;
    }
    void download_rule() {
        QFETCH(QString, address);
        QFETCH(int, state);
        QFETCH(QString, why_not);
        _address = address;
        set_state(UIState(state));
        QCOMPARE(page().why_no_download, why_not);
        // The tooltip never repeats the address: it may carry a token.
        QVERIFY(!page().why_no_download.contains(QStringLiteral("example.com")));

        // A folder is offered in the refused rows too, so a count of 0 below means that the dialog
        // was not opened, not that it was cancelled.
        _folder_answer = _files.filePath("download");
        QSignalSpy starting(&flow(), &NetworkInfoFlow::download_starting);
        flow().download_clicked();
        QCOMPARE(_folder_asked, why_not.isEmpty() ? 1 : 0);
        QCOMPARE(starting.size(), why_not.isEmpty() ? 1 : 0);
    }

    // An address set after the page was shown counts from the next refresh, and at the press.
    void download_follows_the_address() {
        _address.clear();
        flow().refresh_display();
        QCOMPARE(page().why_no_download, NO_SERVER);
        // There is no refresh after this change: the page still shows the old reason until the
        // press reads the address again.
        _address = ADDRESS;
        QSignalSpy changed(&flow(), &NetworkInfoFlow::page_changed);
        flow().download_clicked();
        QCOMPARE(page().why_no_download, QString());
        // The press found the reason out of date, so it announces the changed page once and then
        // goes on to ask for the folder. The answer is empty here, which counts as cancelled.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(_folder_asked, 1);
    }

    void download_starts_in_the_chosen_folder_data() {
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("folder chosen") << false;
        QTest::newRow("folder dialog cancelled") << true;
    }
    void download_starts_in_the_chosen_folder() {
        QFETCH(bool, cancelled);
        const QString folder = _files.filePath("download");
        QDir().mkpath(folder);
        _folder_answer = cancelled ? QString() : folder;
        // The spies are set up before the press, because signals may already be emitted while
        // download_clicked() runs.
        QSignalSpy starting(&flow(), &NetworkInfoFlow::download_starting);
        QSignalSpy ended(&flow(), &NetworkInfoFlow::download_ended);
        QSignalSpy failed(&flow().downloader(), &NetworkInfo::error_message);

        flow().download_clicked();

        QCOMPARE(_folder_asked, 1);
        if (cancelled) {
            QCOMPARE(starting.size(), 0);
            // A cancelled dialog leaves the downloader untouched: no folder is stored and no
            // process is started.
            QVERIFY(!flow().downloader().output_folder());
            QVERIFY(!flow().downloader().is_running());
            return;
        }
        QCOMPARE(starting.size(), 1);
        QCOMPARE(starting.first().first().toString(), QStringLiteral("Downloading network info"));
        QCOMPARE(flow().downloader().output_folder(), std::optional(folder));
        // The missing program ends the download at once; the end reaches the window after its start.
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 10000);
        // The failed start is reported as an error exactly once, along with the single end.
        QCOMPARE(failed.size(), 1);
    }

    // The downloaded file lands in the field, which then follows the Program rule.
    void downloaded_file_fills_the_field() {
        const QString file = _files.filePath("downloaded/TrailWrenNetworkInfo.bin");
        write_file(file, "blob");
        set_state(UIState::ConnectedIdle);
        QSignalSpy changed(&flow(), &NetworkInfoFlow::page_changed);
        // Emitting the downloader's own signal stands in for a finished download, so no tool has
        // to run.
        emit flow().downloader().set_file_path(file);
        // Filling in the path changes the page in one step, so the window is told to redraw once.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(page().path, file);
        QCOMPARE(page().why_no_program, QString());
    }
};

int main(int argc, char** argv) {
    // init() points the downloader at a missing program, so this executable is not started as the
    // tool and needs no branch for that here.
    return run_window_test<TestNetworkInfoFlow>(argc, argv, {.private_tmp = false, .no_virtual_ports = true});
}

#include "test_network_info_flow.moc"
