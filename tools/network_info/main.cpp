// network_info: downloads the TrailWren network info blob over HTTPS and writes it as an
// Intel HEX file.
//
//   network_info [--url URL] --offset ADDRESS --output FILE
//
// The address comes from --url, else from the environment variable TRAILWREN_NETWORK_INFO_URL.
// Only https is accepted. When SSL_CERT_FILE is set, the server is verified against exactly the
// CA certificates in that file; otherwise against the system's. The blob must fit between
// ADDRESS and 0x30000 inclusive. Exit status 0 on success; otherwise a message on standard
// error and status 1 (bad arguments), 2 (download failed) or 3 (file not written).

#include "device/files/intel_hex.h"
#include "device/files/network_info.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTextStream>
#include <QUrl>

namespace {

constexpr quint32 HIGHEST_ADDRESS = 0x30000;
constexpr int TRANSFER_TIMEOUT_MS = 60000;
constexpr const char* URL_ENV = NetworkInfo::URL_VAR;

enum class ExitCode { Ok = 0, BadArguments = 1, DownloadFailed = 2, WriteFailed = 3 };

int fail(ExitCode code, const QString& message) {
    QTextStream(stderr) << "network_info: " << message << Qt::endl;
    return int(code);
}

// Never print credentials or query parameters that may carry a token.
QString shown(const QUrl& url) { return url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery); }

bool parse_address(const QString& text, quint32& address) {
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, 0);  // 0x.. hex, else decimal
    if (!ok || value > HIGHEST_ADDRESS) return false;
    address = quint32(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Downloads the network info blob as Intel HEX."));
    parser.addHelpOption();
    const QCommandLineOption url_option(QStringLiteral("url"), QStringLiteral("HTTPS address of the blob."),
                                        QStringLiteral("url"));
    const QCommandLineOption offset_option(QStringLiteral("offset"), QStringLiteral("Address of the first byte."),
                                           QStringLiteral("address"));
    const QCommandLineOption output_option(QStringLiteral("output"), QStringLiteral("Intel HEX file to write."),
                                           QStringLiteral("file"));
    parser.addOptions({url_option, offset_option, output_option});
    if (!parser.parse(app.arguments())) return fail(ExitCode::BadArguments, parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) parser.showHelp(int(ExitCode::Ok));
    if (!parser.positionalArguments().isEmpty())
        return fail(ExitCode::BadArguments,
                    QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));

    quint32 offset = 0;
    if (!parser.isSet(offset_option) || !parse_address(parser.value(offset_option), offset))
        return fail(ExitCode::BadArguments, QStringLiteral("--offset must be an address from 0 to 0x30000"));
    const QString output = parser.value(output_option);
    if (output.isEmpty()) return fail(ExitCode::BadArguments, QStringLiteral("--output is required"));
    const QString url_text = parser.isSet(url_option) ? parser.value(url_option) : qEnvironmentVariable(URL_ENV);
    if (url_text.isEmpty())
        return fail(ExitCode::BadArguments, QStringLiteral("no download address: give --url or set %1").arg(URL_ENV));
    if (!NetworkInfo::is_download_address(url_text))
        return fail(ExitCode::BadArguments, QStringLiteral("the download address must be an https address"));
    const QUrl url(url_text, QUrl::StrictMode);

    QNetworkRequest request(url);
    request.setTransferTimeout(TRANSFER_TIMEOUT_MS);
    const QString ca_file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!ca_file.isEmpty()) {
        const QList<QSslCertificate> cas = QSslCertificate::fromPath(ca_file, QSsl::Pem);
        if (cas.isEmpty())
            return fail(ExitCode::DownloadFailed,
                        QStringLiteral("no CA certificates in SSL_CERT_FILE %1").arg(ca_file));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(cas);
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        request.setSslConfiguration(tls);
    }

    QTextStream(stdout) << "Downloading " << shown(url) << Qt::endl;
    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(request);
    QObject::connect(reply, &QNetworkReply::finished, &app, &QCoreApplication::quit);
    app.exec();

    if (reply->error() != QNetworkReply::NoError)
        return fail(ExitCode::DownloadFailed,
                    QStringLiteral("download of %1 failed: %2").arg(shown(url), reply->errorString()));
    const QByteArray blob = reply->readAll();
    if (blob.isEmpty())
        return fail(ExitCode::DownloadFailed, QStringLiteral("the server sent an empty network info blob"));
    if (quint64(offset) + quint64(blob.size()) > quint64(HIGHEST_ADDRESS) + 1)
        return fail(ExitCode::DownloadFailed,
                    QStringLiteral("the blob (%1 bytes) does not fit below address 0x30000").arg(blob.size()));

    QSaveFile file(output);
    const QByteArray hex = intel_hex::encode(blob, offset);
    if (!file.open(QIODevice::WriteOnly) || file.write(hex) != hex.size() || !file.commit())
        return fail(ExitCode::WriteFailed, QStringLiteral("cannot write %1: %2").arg(output, file.errorString()));
    QTextStream(stdout) << "Wrote " << blob.size() << " bytes to " << QFileInfo(output).absoluteFilePath() << Qt::endl;
    return int(ExitCode::Ok);
}
