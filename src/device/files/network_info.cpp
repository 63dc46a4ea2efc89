#include "device/files/network_info.h"

#include "device/files/intel_hex.h"
#include "support/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <openssl/x509.h>

namespace {

const tw::Logger& logger() {
    static const tw::Logger log(QStringLiteral("NetworkInfo"));
    return log;
}

const QString DOWNLOAD_FAILED = QStringLiteral("Network info download failed");

// The error texts of the conversion carry their own separator: the user sees
// "Network info download failed: line 3: checksum mismatch".
class ConversionError : public std::runtime_error {
public:
    explicit ConversionError(const QString& text) : std::runtime_error((": " + text).toStdString()) {}
};

bool is_existing_file(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

}  // namespace

NetworkInfo::NetworkInfo(QObject* parent)
    : QObject(parent),
      _process(new QProcess(this)),
      _program(QCoreApplication::applicationFilePath()),
      _tool_path(default_tool_path()),
      _now(&QDateTime::currentDateTime) {
    connect(_process, &QProcess::readyReadStandardOutput, this, &NetworkInfo::_on_stdout);
    connect(_process, &QProcess::readyReadStandardError, this, &NetworkInfo::_on_stderr);
    connect(_process, &QProcess::finished, this, &NetworkInfo::_on_finished);
    connect(_process, &QProcess::errorOccurred, this, &NetworkInfo::_on_error);
}

NetworkInfo::~NetworkInfo() {
    // A window closed during a download: do not leave the tool running behind it.
    if (_process->state() != QProcess::NotRunning) {
        _process->disconnect(this);
        _process->kill();
        _process->waitForFinished(3000);
    }
}

QString NetworkInfo::default_tool_path() {
#ifdef Q_OS_WIN
    const QString suffix = QStringLiteral(".exe");
#else
    const QString suffix;
#endif
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tools/network_info") + suffix);
}

QString NetworkInfo::find_ca_bundle(const QString& tls_library_default, const QStringList& fixed_candidates) {
    if (is_existing_file(tls_library_default)) return tls_library_default;
    for (const QString& candidate : fixed_candidates) {
        if (is_existing_file(candidate)) return candidate;
    }
    return {};
}

bool NetworkInfo::is_download_address(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

QString NetworkInfo::file_problem(const QString& path) {
    if (path.isEmpty()) return QStringLiteral("No file chosen");
    const QFileInfo file(path);
    if (!file.exists()) return QStringLiteral("The file does not exist");
    if (!file.isFile()) return QStringLiteral("This is not a file");
    if (file.size() == 0) return QStringLiteral("The file is empty");
    if (file.size() > MAX_FILE_BYTES)
        return QStringLiteral("The file has %1 bytes, far more than the device's network info (%2 bytes)")
            .arg(file.size())
            .arg(BLOB_BYTES);
    return {};
}

QProcessEnvironment NetworkInfo::child_environment(const QProcessEnvironment& base) {
    QProcessEnvironment env = base;
    if (env.contains(SSL_CERT_FILE_VAR)) return env;
    const QString bundle =
        find_ca_bundle(QString::fromLocal8Bit(X509_get_default_cert_file()),
                       {QStringLiteral("/etc/ssl/cert.pem"), QStringLiteral("/etc/ssl/certs/ca-certificates.crt"),
                        QStringLiteral("/etc/pki/tls/certs/ca-bundle.crt")});
    if (!bundle.isEmpty()) env.insert(SSL_CERT_FILE_VAR, bundle);
    return env;
}

QStringList NetworkInfo::child_arguments(const QString& folder) const {
    return {INTERNAL_TOOL_COMMAND,      _tool_path,
            QStringLiteral("--offset"), QStringLiteral("0x0"),
            QStringLiteral("--output"), QDir::toNativeSeparators(QDir(folder).filePath(HEX_FILE_NAME))};
}

void NetworkInfo::start_download() { emit request_folder(); }

void NetworkInfo::set_output_folder(const QString& folder_path) {
    if (folder_path.isEmpty()) return;
    if (is_running()) {
        // The window's modal progress window keeps this from happening; changing the folder
        // under a running tool would make the end handler convert the wrong file.
        logger().warning(QStringLiteral("A network info download is already running"));
        return;
    }
    _output_folder = folder_path;
    _stdout_text.clear();
    _stderr_text.clear();
    _tool_output.clear();
    _process->setProgram(_program);
    _process->setArguments(child_arguments(folder_path));
    _process->setProcessEnvironment(child_environment(QProcessEnvironment::systemEnvironment()));
    logger().info(QStringLiteral("Starting %1 %2").arg(_program, _process->arguments().join(' ')));
    _process->start();
}

void NetworkInfo::_on_stdout() {
    const QString text = _stdout_text.feed(_process->readAllStandardOutput());
    if (!text.isEmpty()) logger().info(text);
    _keep_output(text);
}

void NetworkInfo::_on_stderr() {
    const QString text = _stderr_text.feed(_process->readAllStandardError());
    if (!text.isEmpty()) logger().error(text);
    _keep_output(text);
}

void NetworkInfo::_keep_output(const QString& text) {
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty()) _tool_output << trimmed;
    }
    while (_tool_output.size() > TOOL_OUTPUT_LINES) _tool_output.removeFirst();
}

void NetworkInfo::_on_error(QProcess::ProcessError error) {
    // Only a failed start ends without `finished`; every other error is followed by it.
    if (error != QProcess::FailedToStart) return;
    const QString reason = _process->errorString();
    logger().error(QStringLiteral("Could not start %1: %2").arg(_program, reason));
    emit download_finished(int(QProcess::CrashExit));
    emit error_message(DOWNLOAD_FAILED + QStringLiteral(": the download tool could not be started (%1)").arg(reason));
}

void NetworkInfo::_on_finished(int exit_code, QProcess::ExitStatus exit_status) {
    _on_stdout();
    _on_stderr();
    logger().info(
        QStringLiteral("Network info tool ended with code %1, status %2").arg(exit_code).arg(int(exit_status)));
    emit download_finished(int(exit_status));
    // A crash is a failure whatever code Qt reports for it.
    if (exit_code != 0 || exit_status != QProcess::NormalExit) {
        _tool_output << (exit_status == QProcess::NormalExit
                             ? QStringLiteral("The network info tool ended with code %1").arg(exit_code)
                             : QStringLiteral("The network info tool crashed"));
        emit error_message(DOWNLOAD_FAILED);
        return;
    }
    try {
        _convert();
    } catch (const std::exception& e) {
        logger().exception(DOWNLOAD_FAILED, e);
        emit error_message(DOWNLOAD_FAILED + QString::fromStdString(e.what()));
    }
}

void NetworkInfo::_convert() {
    const QDir folder(*_output_folder);
    const QString timestamp_str = _now().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    const QString hex_path = folder.filePath(HEX_FILE_NAME);
    const QString bin_path = folder.filePath(QStringLiteral("TrailWrenNetworkInfo_%1.bin").arg(timestamp_str));
    try {
        intel_hex::HexImage::read_file(hex_path).write_binary(bin_path, 0, MAX_ADDRESS);
    } catch (const intel_hex::HexError& e) {
        throw ConversionError(e.text());
    }
    QFile hex_file(hex_path);
    if (!hex_file.remove())
        throw ConversionError(QStringLiteral("cannot delete %1: %2").arg(hex_path, hex_file.errorString()));
    const QString bin_file = QDir::toNativeSeparators(bin_path);
    emit info_message(QStringLiteral("Network info downloaded to %1").arg(bin_file));
    emit set_file_path(bin_file);
}
