#pragma once
// Fetches a fresh network info blob: runs the network info tool (through this application's
// internal-tool mode) into a folder the user picked, then turns the tool's Intel HEX output into
// the binary file that the network info update programs into the device. GUI thread only.

#include "device/device_types.h"
#include "support/utf8_stream.h"

#include <QDateTime>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class NetworkInfo : public QObject {
    Q_OBJECT

public:
    static constexpr const char* HEX_FILE_NAME = "network_info.hex";
    static constexpr quint32 MAX_ADDRESS = 196608;  // 0x30000, written inclusive: 196609 bytes
    static constexpr const char* SSL_CERT_FILE_VAR = "SSL_CERT_FILE";
    // The tool's download address comes from this variable of the environment it inherits.
    static constexpr const char* URL_VAR = "TRAILWREN_NETWORK_INFO_URL";
    // Whether the tool takes `address` as its download address: an https address with a host.
    static bool is_download_address(const QString& address);
    static constexpr const char* INTERNAL_TOOL_COMMAND = "run-internal-tool";

    // The blob the conversion writes, and the most a file to program may hold: a file far
    // larger than the blob is not a network info file.
    static constexpr qint64 BLOB_BYTES = qint64(MAX_ADDRESS) + 1;
    static constexpr qint64 MAX_FILE_BYTES = 2 * BLOB_BYTES;
    // Why the file at `path` cannot be programmed as network info, or empty when it can.
    static QString file_problem(const QString& path);

    explicit NetworkInfo(QObject* parent = nullptr);
    ~NetworkInfo() override;

    // Where the tool lives: "tools/network_info" (plus the platform's executable suffix) in the
    // folder of the application's executable, which is where the application's data sits.
    static QString default_tool_path();
    // The CA bundle handed to the tool as SSL_CERT_FILE: the TLS library's default file, else the
    // first of `fixed_candidates` that exists; empty when none exists.
    static QString find_ca_bundle(const QString& tls_library_default, const QStringList& fixed_candidates);
    // The environment the tool runs with: `base`, plus SSL_CERT_FILE when `base` has none.
    static QProcessEnvironment child_environment(const QProcessEnvironment& base);
    // The argument list after the program: "run-internal-tool", the tool, then the tool's own.
    QStringList child_arguments(const QString& folder) const;

    // Seams. The program started is this application's own executable unless set otherwise;
    // the window may point the tool path at its resource_path("tools/network_info...").
    void set_program(const QString& program) { _program = program; }
    QString program() const { return _program; }
    void set_tool_path(const QString& tool_path) { _tool_path = tool_path; }
    QString tool_path() const { return _tool_path; }
    void set_time_source(std::function<QDateTime()> now) { _now = std::move(now); }

    std::optional<QString> output_folder() const { return _output_folder; }
    // What the last run of the tool wrote (both streams, at most its last TOOL_OUTPUT_LINES
    // lines), for a failure box's details: the tool's own message says why it failed.
    QString last_tool_output() const { return _tool_output.join(QLatin1Char('\n')); }
    static constexpr int TOOL_OUTPUT_LINES = 40;
    bool is_running() const { return _process->state() != QProcess::NotRunning; }

public slots:
    void start_download();
    void set_output_folder(const QString& folder_path);

signals:
    void request_folder();
    void info_message(const QString& text);
    void error_message(const QString& text);
    void download_finished(int exit_status);
    void set_file_path(const QString& path);

private:
    void _on_stdout();
    void _on_stderr();
    void _on_finished(int exit_code, QProcess::ExitStatus exit_status);
    void _on_error(QProcess::ProcessError error);
    void _convert();  // throws intel_hex::HexError
    void _keep_output(const QString& text);

    QProcess* _process;
    std::optional<QString> _output_folder;
    QString _program;
    QString _tool_path;
    std::function<QDateTime()> _now;
    QStringList _tool_output;
    tw::Utf8Stream _stdout_text;
    tw::Utf8Stream _stderr_text;
};
