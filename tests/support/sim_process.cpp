/*
 * Starts the simulator as a child process and finds it again through the JSON ports file, where
 * _serial is the key. Both ways to start settle the serial and then share launch(), which ends an
 * earlier run, starts the program and waits for its first output line. Port and control path are
 * looked up afresh on each call, so they follow a tracker that goes away and returns. Requests
 * travel as single bytes over a local socket, and stop() ends the child and restores the
 * environment.
 */
#include "sim_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QtTest/QTest>

namespace {

constexpr const char* PORTS_ENV = "TRAILWREN_VIRTUAL_PORTS";

// A missing file, broken JSON or unknown serial all give an empty object, from which callers read
// "". With duplicates the first entry wins.
QJsonObject entry_for(const QString& ports_file, const QString& serial) {
    QFile f(ports_file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const auto doc = QJsonDocument::fromJson(f.readAll());
    for (const auto& e : doc.array())
        if (e.toObject().value("serial").toString() == serial) return e.toObject();
    return {};
}

}  // namespace

SimProcess::SimProcess(QString shared_ports_file) : _shared_ports_file(std::move(shared_ports_file)) {}

SimProcess::~SimProcess() { stop(); }

bool SimProcess::start(const QJsonObject& scenario, const QStringList& extra_args, int timeout_ms) {
    if (!_dir.isValid()) {
        _error = "cannot create a temporary directory";
        return false;
    }
    const QString path = _dir.filePath("scenario.json");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(scenario).toJson()) < 0) {
        _error = "cannot write the scenario file";
        return false;
    }
    // Closing flushes the buffered scenario before the child process opens the file.
    f.close();
    // The entry is looked up by this serial, so the fallback must match what the simulator uses
    // when the scenario names none.
    _serial = scenario.value("serial").toString("TW000001");
    return launch(path, extra_args, timeout_ms);
}

// The file is read here only for its serial; the simulator gets the caller's path itself. Content
// that is not a JSON object yields the default serial.
bool SimProcess::start_file(const QString& scenario_file, const QStringList& extra_args, int timeout_ms) {
    QFile f(scenario_file);
    if (!f.open(QIODevice::ReadOnly)) {
        _error = "cannot read " + scenario_file;
        return false;
    }
    _serial = QJsonDocument::fromJson(f.readAll()).object().value("serial").toString("TW000001");
    return launch(scenario_file, extra_args, timeout_ms);
}

bool SimProcess::launch(const QString& scenario_file, const QStringList& extra_args, int timeout_ms) {
    // This also restores the environment, so export_ports_env() has to be called again after each
    // start.
    stop();
    QStringList args{"--ports-file", ports_file(), "--scenario", scenario_file, "--exit-with-parent"};
    // A serial on the command line replaces the scenario's: {"--serial", "TW000002"} makes
    // TW000002 the lookup key. A trailing "--serial" without a value leaves the key alone.
    const int serial_at = extra_args.indexOf("--serial");
    if (serial_at >= 0 && serial_at + 1 < extra_args.size()) _serial = extra_args[serial_at + 1];
    args += extra_args;
#ifdef TW_SIM_PATH
    _process.setProgram(QStringLiteral(TW_SIM_PATH));
#else
    _error = "built without trailwren-sim";
    return false;
#endif
    _process.setArguments(args);
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    // To a file, not a pipe: a simulator tracing a long upload must never block on a full pipe.
    QFile::remove(stderr_file());
    _process.setStandardErrorFile(stderr_file());
    _process.start();
    if (!_process.waitForStarted(timeout_ms)) {
        _error = "trailwren-sim did not start: " + _process.errorString();
        return false;
    }
    // The simulator prints "SERIAL PORT" once its entry is written.
    QDeadlineTimer deadline(timeout_ms);
    // A wait can end with only part of a line, so the loop goes on until a line is complete, the
    // process exits or time runs out. The deadline begins after waitForStarted(), so the two waits
    // together can take twice timeout_ms, 20 s for 10000.
    while (!_process.canReadLine()) {
        if (_process.state() == QProcess::NotRunning || !_process.waitForReadyRead(int(deadline.remainingTime()))) {
            if (deadline.hasExpired() || _process.state() == QProcess::NotRunning) {
                _error = "trailwren-sim did not come up: " + QString::fromLocal8Bit(stderr_text()).trimmed();
                stop();
                return false;
            }
        }
    }
    // The line's content is not used; the ports file decides whether the tracker is there.
    _process.readLine();
    if (port().isEmpty()) {
        _error = "trailwren-sim is not listed in " + ports_file();
        stop();
        return false;
    }
    return true;
}

// Asks first, so the simulator can withdraw its entry, and kills it after 5 s without an exit.
// Calling it with no process running is fine.
void SimProcess::stop() {
    if (_process.state() != QProcess::NotRunning) {
        _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    // Called to fill _stderr once the process has written its last output.
    stderr_text();
    restore_env();
}

QString SimProcess::ports_file() const {
    return _shared_ports_file.isEmpty() ? _dir.filePath("ports.json") : _shared_ports_file;
}

QString SimProcess::port() const { return entry_for(ports_file(), _serial).value("port").toString(); }

QString SimProcess::control_path() const {
    const QString listed = entry_for(ports_file(), _serial).value("control").toString();
    // Without a listed control path, the socket is taken to lie beside the ports file:
    // /tmp/a/ports.json and TW000001 give /tmp/a/TW000001.ctl.
    return listed.isEmpty() ? QFileInfo(ports_file()).absoluteDir().filePath(_serial + ".ctl") : listed;
}

// Looks before checking the deadline, so a timeout of 0 still reads the file once. qWait() keeps
// the test's event loop running between looks.
QString SimProcess::wait_for_port(int timeout_ms) const {
    QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        const QString p = port();
        if (!p.isEmpty() || deadline.hasExpired()) return p;
        QTest::qWait(10);
    }
}

QString SimProcess::stderr_file() const { return _dir.filePath(_serial + ".stderr"); }

QByteArray SimProcess::stderr_text() {
    QFile f(stderr_file());
    // If the file cannot be opened, the text read last is kept.
    if (f.open(QIODevice::ReadOnly)) _stderr = f.readAll();
    return _stderr;
}

void SimProcess::export_ports_env() {
    // Only the first call saves the old value; a second would save our own path as the one to
    // restore. The optional keeps an unset variable apart from an empty one.
    if (!_env_exported) {
        _previous_env = qEnvironmentVariableIsSet(PORTS_ENV) ? std::optional(qgetenv(PORTS_ENV)) : std::nullopt;
        _env_exported = true;
    }
    qputenv(PORTS_ENV, ports_file().toLocal8Bit());
}

void SimProcess::restore_env() {
    if (!_env_exported) return;
    if (_previous_env) qputenv(PORTS_ENV, *_previous_env);
    else qunsetenv(PORTS_ENV);
    _env_exported = false;
}

QString SimProcess::switch_uart(quint8 mask, int timeout_ms) const { return control_request(mask, timeout_ms); }

QString SimProcess::release_upload(int timeout_ms) const { return control_request('R', timeout_ms); }

// Connecting and answering each get the full timeout, so 2000 can mean about 4 s.
QString SimProcess::control_request(quint8 request, int timeout_ms) const {
    QLocalSocket socket;
    socket.connectToServer(control_path());
    if (!socket.waitForConnected(timeout_ms)) return {};
    socket.write(QByteArray(1, char(request)));
    socket.flush();
    QDeadlineTimer deadline(timeout_ms);
    while (!socket.canReadLine() && !deadline.hasExpired())
        socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    // After a timeout this takes whatever has arrived, "" if nothing did.
    const QString line = QString::fromUtf8(socket.readLine()).trimmed();
    socket.disconnectFromServer();
    return line;
}
