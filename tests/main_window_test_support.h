#pragma once
// Helpers for the main window tests: the window's widgets by object name, its states and its
// progress window reached through the reports that bring them about, a private settings store and
// ports file, the combo box's entries, the boxes shown, connecting to the virtual tracker, and a
// capture of what the process writes to standard output.

#include "device/workers/device_mgr_worker.h"
#include "device/workers/file_info_worker.h"
#include "gui/common_dialogs.h"
#include "gui/config_tab.h"
#include "gui/config_tab_controller.h"
#include "gui/firmware_input_panel.h"
#include "gui/main_window.h"
#include "gui/modem_fw_flow.h"
#include "gui/network_info_flow.h"
#include "gui/progress_dialog.h"
#include "support/clock.h"
#include "support/port_wait_clock.h"
#include "support/scripted_responder.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStringList>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

// The window's workers and its progress window, found among its children: the one made last
// (an earlier one may not be deleted yet), or none before the first.
struct MainWindowProbe {
    template <typename T>
    static T* newest(const MainWindow& window) {
        const QList<T*> found = window.findChildren<T*>(Qt::FindDirectChildrenOnly);
        return found.isEmpty() ? nullptr : found.last();
    }
    static DeviceManagerWorker* device_mgr(const MainWindow& window) { return newest<DeviceManagerWorker>(window); }
    static PortScanWorker* port_scan(const MainWindow& window) { return newest<PortScanWorker>(window); }
    static ProgressDialog* progress(const MainWindow& window) { return newest<ProgressDialog>(window); }
};

namespace window_test {

// The window's widget (or action, or menu) named `name` in its form; a missing one ends the test
// run, as a wrong name is the test's own fault.
template <typename T = QWidget>
T* widget(const QObject& window, const QString& name) {
    T* found = window.findChild<T*>(name);
    if (!found) qFatal("The window has no %s named %s", T::staticMetaObject.className(), qPrintable(name));
    return found;
}

// The window's configuration tab.
inline ConfigTab* config_tab(const MainWindow& window) { return window.findChild<ConfigTab*>(); }

// The window's firmware panel for `fw`, found by its object name.
inline FirmwareInputPanel* fw_panel(const MainWindow& window, UpdateableFw fw) {
    return window.findChild<FirmwareInputPanel*>(fw == UpdateableFw::UserFw ? QStringLiteral("fwInputUserApp")
                                                                            : QStringLiteral("fwInputBLE"));
}

// The window's states and its progress window, reached through the reports that bring them about
// in the program. An operation of the configuration tab begins: UIState::Working, with a progress
// window showing `label`.
inline void begin_operation(MainWindow& window, const QString& label) {
    emit config_tab(window)->controller().config_progress(label);
}

// The configuration tab's operation ends: UIState::ConnectedIdle (from Working), the progress
// window closed.
inline void end_operation(MainWindow& window) { emit config_tab(window)->controller().config_complete(QString()); }

// A progress window showing `label` opens without changing the state, as a download's does.
inline void show_progress(MainWindow& window, const QString& label) {
    emit window.network_info_flow().download_starting(label);
}

// The progress window closes at the download's end (which leaves UIState::Working too, should
// something have left the window there).
inline void close_progress(MainWindow& window) { emit window.network_info_flow().download_ended(); }

// `state`, as the program enters it: "Not Connected" by the device manager's disconnected report,
// "Busy" and "Connected" by the beginning and the end of an operation (a progress window stays up
// while "Busy"). That progress window is the setup's, not the test's: the responder installed
// does not record it.
inline void enter_state(MainWindow& window, UIState state) {
    static const QString SETUP_LABEL = QStringLiteral("(test setup)");
    DialogResponder* const responder = dialog_responder();
    set_dialog_responder(nullptr);
    const auto restore = qScopeGuard([responder] { set_dialog_responder(responder); });
    switch (state) {
        case UIState::Disconnected:
            emit MainWindowProbe::device_mgr(window)->disconnected();
            break;
        case UIState::Working:
            begin_operation(window, SETUP_LABEL);
            break;
        case UIState::ConnectedIdle:
            begin_operation(window, SETUP_LABEL);
            end_operation(window);
            break;
    }
}

// The device manager reports the image the device runs, as after a connection or an update.
inline void report_device_firmware(MainWindow& window, UpdateableFw fw, const FwInfo& info) {
    emit MainWindowProbe::device_mgr(window)->current_fw_info(fw, info);
}

inline QString fixture(const QString& name) { return QStringLiteral(TW_FIXTURES_DIR "/images/") + name; }

inline QString manifest_hash(const QString& file) {
    QFile f(fixture(QStringLiteral("manifest.json")));
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const QJsonValue& image : QJsonDocument::fromJson(f.readAll()).object().value("images").toArray())
        if (image["file"].toString() == file) return image["sha256_hash_tlv"].toString();
    return {};
}

// A file info worker's results, collected on the test's thread. (A QSignalSpy on the worker
// records on the worker's thread, racing the test that reads it.) Connected after the panel, so
// when a result lands here the panel has already handled it.
class PathInfoLog : public QObject {
public:
    explicit PathInfoLog(FileInfoWorker* worker) {
        QObject::connect(worker, &FileInfoWorker::path_info, this,
                         [this](const ImageFileInfo& info) { _paths << info.path; });
    }
    // How many of the results are for `path`.
    int results_for(const QString& path) const { return int(_paths.count(path)); }

private:
    QStringList _paths;
};

// Names a fixture in the panel and checks it or not, then waits until the panel has taken the
// inspections of that file: the new text's and, when checked, the toggle's.
inline void choose_file(MainWindow& window, UpdateableFw fw, const QString& file, bool checked) {
    FirmwareInputPanel* panel = fw_panel(window, fw);
    PathInfoLog results(panel->file_info_worker());
    panel->setNewFwPath(fixture(file));
    panel->setChecked(checked);
    // Only results for this file count: the first inspection, of the empty path, may still come.
    QTRY_COMPARE_WITH_TIMEOUT(results.results_for(fixture(file)), checked ? 2 : 1, 5000);
}

inline QStringList combo_items(const MainWindow& window) {
    QStringList items;
    const QComboBox* combo = widget<QComboBox>(window, QStringLiteral("comboBoxPorts"));
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    return items;
}

// Each box shown, as "title: text".
inline QStringList box_texts(const ScriptedResponder& responder) {
    QStringList texts;
    for (const auto& box : responder.boxes) texts << box.title + ": " + box.text;
    return texts;
}

// What the window system does when the title bar's close is clicked or Alt+F4 pressed: a close
// event for the native window, not one of the program's own close() calls.
inline void close_from_the_title_bar(QWidget& window) {
    QVERIFY(window.windowHandle());
    QCloseEvent close;
    QCoreApplication::sendEvent(window.windowHandle(), &close);
    QCoreApplication::processEvents();
}

// Picks the virtual tracker, the only one listed, and waits until the connection and the
// configuration read that follows it have ended. Check QTest::currentTestFailed() after it.
inline void connect_to_the_tracker(MainWindow& window) {
    QComboBox* ports = widget<QComboBox>(window, QStringLiteral("comboBoxPorts"));
    QTRY_VERIFY_WITH_TIMEOUT(ports->count() > 2, 20000);
    ports->setCurrentIndex(2);
    emit ports->activated(2);  // what the user's choice in the list reports
    QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(),
                              QStringLiteral("Completed reading current configuration"), 60000);
}

// A virtual ports file listing USB serial ports as (port, vid, pid).
struct PortsFile {
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("ports.json")); }
    void write(const QList<std::tuple<QString, int, int>>& ports) const {
        QJsonArray list;
        int n = 0;
        for (const auto& [port, vid, pid] : ports)
            list.append(
                QJsonObject{{"port", port}, {"vid", vid}, {"pid", pid}, {"serial", QStringLiteral("TW%1").arg(++n)}});
        QFile f(path() + QStringLiteral(".tmp"));
        if (!f.open(QIODevice::WriteOnly)) return;
        f.write(QJsonDocument(list).toJson());
        f.close();
        QFile::remove(path());
        QFile::rename(f.fileName(), path());
    }
    void export_env() const { qputenv("TRAILWREN_VIRTUAL_PORTS", path().toLocal8Bit()); }
};

// Fixed waits of the program (0.5 s and more: retry pauses, waits after a reset) pass in virtual
// time; the shorter polls and settle waits around a UART switch pass in real time, so the virtual
// tracker's port can really come back.
class WindowTestClock final : public PortWaitClock {
public:
    WindowTestClock() : PortWaitClock(0.0) {}
};

// Redirects the process's standard output into a file until finish().
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        _file = std::tmpfile();
        _saved = ::dup(STDOUT_FILENO);
        if (_file) ::dup2(fileno(_file), STDOUT_FILENO);
    }
    ~StdoutCapture() {
        finish();
        if (_file) std::fclose(_file);
    }
    QString finish() {
        if (_saved >= 0) {
            std::fflush(stdout);
            ::dup2(_saved, STDOUT_FILENO);
            ::close(_saved);
            _saved = -1;
            if (_file) {
                std::rewind(_file);
                char buffer[4096];
                size_t n;
                while ((n = std::fread(buffer, 1, sizeof buffer, _file)) > 0) _text.append(buffer, qsizetype(n));
            }
        }
        return QString::fromUtf8(_text);
    }

private:
    FILE* _file = nullptr;
    int _saved = -1;
    QByteArray _text;
};

}  // namespace window_test
