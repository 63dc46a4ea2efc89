#pragma once
// Runs trailwren-sim (the virtual tracker) as a child process for one test or fixture, with its
// own virtual ports file in a temporary directory. The destructor ends the process; the
// simulator withdraws its entry and closes its pty, and the directory goes with it.
//
//   SimProcess sim;
//   QVERIFY2(sim.start(QJsonObject{{"user", QJsonObject{{"version", "0.9.0"}}}}), qPrintable(sim.error()));
//   sim.export_ports_env();        // TRAILWREN_VIRTUAL_PORTS -> this simulator, restored later
//   smp::SmpClient client(sim.port());

#include <QCryptographicHash>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>

// The hash (SHA-256, hex) the virtual tracker reports for an image given by version alone: that
// of the text "image <version>".
inline QString sim_image_hash(const QString& version) {
    return QString::fromLatin1(
        QCryptographicHash::hash(("image " + version).toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The hash the virtual tracker reports for the network info it holds unless the scenario says
// otherwise (version "1").
inline QString sim_default_network_info_hash() {
    return QString::fromLatin1(QCryptographicHash::hash("network info 1", QCryptographicHash::Sha256).toHex());
}

class SimProcess {
public:
    // `shared_ports_file`: list this tracker in another simulator's ports file (give each a
    // different "serial"); by default it gets a file of its own.
    explicit SimProcess(QString shared_ports_file = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts the simulator with a scenario (an empty object: the defaults) and extra command-line
    // arguments (e.g. {"--baud", "921600"}), and waits until its entry is in the ports file.
    // False with error() set when it does not come up within `timeout_ms`.
    bool start(const QJsonObject& scenario = {}, const QStringList& extra_args = {}, int timeout_ms = 10000);
    bool start_file(const QString& scenario_file, const QStringList& extra_args = {}, int timeout_ms = 10000);
    void stop();

    // The tracker's port as the ports file lists it now ("" while it is away after a switch).
    QString port() const;
    // Waits until the ports file lists the tracker (again) and returns the port, "" on timeout.
    QString wait_for_port(int timeout_ms = 10000) const;
    QString serial() const { return _serial; }
    QString ports_file() const;
    QString control_path() const;  // the UART switch socket
    QString error() const { return _error; }
    QByteArray stderr_text();  // what the simulator wrote to stderr so far (kept after stop())
    bool running() const { return _process.state() != QProcess::NotRunning; }
    qint64 process_id() const { return _process.processId(); }

    // Points TRAILWREN_VIRTUAL_PORTS of this process at this simulator's ports file until the
    // destructor (or stop()) restores the previous value.
    void export_ports_env();

    // Asks the simulator to switch its UART as the FTDI helper would (0x60 nRF9151, 0x66 BLE);
    // returns the answer line without the line feed ("ok", "error ...") or "" on no answer.
    QString switch_uart(quint8 mask, int timeout_ms = 2000) const;
    // Lets the uploads held by the scenario's "hold_upload_at_offset" go on; "ok" when the
    // simulator took the release.
    QString release_upload(int timeout_ms = 2000) const;

private:
    // One byte on the control socket; the answer line, "" on no answer.
    QString control_request(quint8 request, int timeout_ms) const;
    bool launch(const QString& scenario_file, const QStringList& extra_args, int timeout_ms);
    void restore_env();
    QString stderr_file() const;

    QTemporaryDir _dir;
    QString _shared_ports_file;
    QProcess _process;
    QString _serial;
    QString _error;
    QByteArray _stderr;
    bool _env_exported = false;
    std::optional<QByteArray> _previous_env;
};
