// The network info tool against a local HTTPS server whose certificates come from a test CA
// made here with the openssl command; then the whole download through NetworkInfo.

#include "device/files/intel_hex.h"
#include "device/files/network_info.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

#ifndef TW_NETWORK_INFO_TOOL
// Both macros hang on the first alone: a build that defines TW_NETWORK_INFO_TOOL must define
// TW_APP_PATH as well, or the uses of it below do not compile.
#define TW_NETWORK_INFO_TOOL ""
#define TW_APP_PATH ""
#endif

namespace {

// Stands in for the application's internal-tool mode: runs argv[2] with the rest.
int run_internal_tool(int argc, char** argv) {
    // With no program named after the mode word the result is 1, the same status
    // downloads_through_network_info probes for in the application.
    if (argc < 3) return 1;
    QStringList args;
    for (int i = 3; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const int code = QProcess::execute(QString::fromLocal8Bit(argv[2]), args);
    // QProcess::execute reports a program that could not start as -2 and a crash as -1; both
    // become 1, since an exit status cannot be negative.
    return code < 0 ? 1 : code;
}

// The status holds code and reason together, as in "200 OK", because it is pasted unchanged into
// the response's first line.
struct Route {
    QByteArray status;
    QByteArray body;
};

// A one-request-per-connection HTTPS server on the loopback address.
class HttpsServer : public QTcpServer {
public:
    // A file that cannot be read or parsed leaves a null certificate or key without a message
    // here; ready() is where that shows. The key is read as an EC key to match what
    // make_ca_and_server generates.
    HttpsServer(const QString& cert_path, const QString& key_path) {
        QFile cert(cert_path), key(key_path);
        if (cert.open(QIODevice::ReadOnly)) _cert = QSslCertificate(&cert, QSsl::Pem);
        if (key.open(QIODevice::ReadOnly)) _key = QSslKey(&key, QSsl::Ec, QSsl::Pem);
    }
    bool ready() const { return !_cert.isNull() && !_key.isNull() && isListening(); }
    // The port is the one the system picks in listen(), so a URL built before that call would
    // carry port 0.
    QString url(const QString& path) const { return QString("https://127.0.0.1:%1%2").arg(serverPort()).arg(path); }
    QMap<QByteArray, Route> routes;

protected:
    // Takes the raw descriptor so that the connection becomes a QSslSocket, not the plain socket
    // QTcpServer would create. The server is the socket's parent, so connections still open go
    // away with it.
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(_cert);
        socket->setPrivateKey(_key);
        // Each connection has its own buffer, owned by the lambda's capture. It must outlive a
        // single readyRead, as the request may arrive in several pieces.
        auto request = std::make_shared<QByteArray>();
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, request] {
            *request += socket->readAll();
            // The blank line ends the request's headers; until it is there, the handler waits for
            // more data.
            if (!request->contains("\r\n\r\n")) return;
            // "GET /ni.bin HTTP/1.1" split at spaces gives "/ni.bin" at index 1. value() yields an
            // empty path for a malformed request, which then gets the 404 route instead of an
            // index error.
            const QByteArray path = request->split(' ').value(1);
            const Route route = routes.value(path, Route{"404 Not Found", "no such blob"});
            socket->write("HTTP/1.1 " + route.status +
                          "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          QByteArray::number(route.body.size()) + "\r\nConnection: close\r\n\r\n" + route.body);
            // Closes after the pending bytes have been written, so the response is not cut off.
            // The close also leads to the disconnected signal that frees the socket.
            socket->disconnectFromHost();
        });
        // Deletion is deferred because the socket is still emitting this signal when the slot
        // runs.
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QSslSocket::sslErrors, socket, [socket] { socket->abort(); });
        // The handlers are connected before the handshake starts, so that no data or error signal
        // is missed.
        socket->startServerEncryption();
    }

private:
    QSslCertificate _cert;
    QSslKey _key;
};

// Byte i is (31 * i + 7) modulo 256: 7, 38, 69 and so on. As 31 is odd, the values repeat after
// 256 bytes and not sooner, so data shifted by fewer bytes than that does not compare equal. A
// shorter pattern is a prefix of a longer one.
QByteArray pattern(int size) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) data[i] = char((i * 31 + 7) & 0xFF);
    return data;
}

}  // namespace

// initTestCase makes two separate CAs and starts one server under each; the tests then run the
// tool as a child process against them. The servers answer from this thread's event loop, so a
// test that waits for a download has to keep that loop running.
class TestNetworkInfoTool : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<HttpsServer> _server;  // certificate signed by the test CA
    std::unique_ptr<HttpsServer> _rogue;   // certificate signed by another CA
    QString _ca;
    const QByteArray _blob = pattern(1000);

    QString path(const QString& name) const { return _dir.filePath(name); }

    // Runs in the temporary folder, so the callers can use bare file names. A missing openssl also
    // ends up in the failure branch, since waitForFinished returns false for a process that did
    // not start. Blocking is fine here because no server is listening yet.
    bool openssl(const QStringList& args) {
        QProcess p;
        p.setWorkingDirectory(_dir.path());
        p.start("openssl", args);
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            qWarning() << "openssl" << args << p.readAllStandardError();
            return false;
        }
        return true;
    }

    // A CA named `ca` and a server certificate for 127.0.0.1 named `server` signed by it.
    bool make_ca_and_server(const QString& ca, const QString& server) {
        // The key is left unencrypted (-nodes) so that neither openssl nor HttpsServer needs a
        // passphrase.
        const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        // Three steps, each using the files of the one before: a self-signed CA, a key and signing
        // request for the server, then the certificate signed by the CA. The first failure stops
        // the chain. The last step reads server.ext, which must already be in the folder.
        return openssl(QStringList{"req", "-x509"} + ec +
                       QStringList{"-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj", "/CN=" + ca,
                                   "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                   "keyUsage=critical,keyCertSign,cRLSign"}) &&
               openssl(QStringList{"req"} + ec +
                       QStringList{"-keyout", server + ".key", "-out", server + ".csr", "-subj", "/CN=127.0.0.1"}) &&
               openssl({"x509", "-req", "-in", server + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                        "-CAcreateserial", "-out", server + ".pem", "-days", "2", "-extfile", "server.ext"});
    }

    // Runs the tool; returns its exit code, or -1 when it did not end.
    int run_tool(const QStringList& args, const QProcessEnvironment& env, QByteArray* err = nullptr) {
        QProcess tool;
        tool.setProcessEnvironment(env);
        tool.start(TW_NETWORK_INFO_TOOL, args);
        // The servers live on this thread: wait without blocking the event loop.
        if (!QTest::qWaitFor([&] { return tool.state() == QProcess::NotRunning; }, 60000)) return -1;
        if (err) *err = tool.readAllStandardError();
        return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    }

    // Drops both variables the tests control, so that a value from the developer's shell cannot
    // reach the tool and change a row's result.
    QProcessEnvironment base_env() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("SSL_CERT_FILE");
        env.remove("TRAILWREN_NETWORK_INFO_URL");
        return env;
    }

private slots:
    void initTestCase() {
        // A skip in initTestCase skips the test functions of the whole class, not just this one.
        if (QString(TW_NETWORK_INFO_TOOL).isEmpty()) QSKIP("the network info tool is not built");
        QVERIFY(_dir.isValid());
        QFile ext(path("server.ext"));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        // Closing flushes the text to disk before openssl reads it.
        ext.close();
        QVERIFY(make_ca_and_server("test-ca", "server"));
        QVERIFY(make_ca_and_server("rogue-ca", "rogue"));
        _ca = path("test-ca.pem");
        _server = std::make_unique<HttpsServer>(path("server.pem"), path("server.key"));
        _rogue = std::make_unique<HttpsServer>(path("rogue.pem"), path("rogue.key"));
        QVERIFY(_server->listen(QHostAddress::LocalHost));
        QVERIFY(_rogue->listen(QHostAddress::LocalHost));
        // Checked after listen(), because ready() also requires a listening server.
        QVERIFY(_server->ready() && _rogue->ready());
        // Both servers offer the same blobs, so a row that uses the rogue one differs from the
        // good row by the certificate alone.
        for (HttpsServer* s : {_server.get(), _rogue.get()}) {
            s->routes["/ni.bin"] = {"200 OK", _blob};
            s->routes["/empty.bin"] = {"200 OK", {}};
            // 196609 is 0x30001: from offset 0 such a blob fills addresses 0 to 0x30000. The next
            // route is one byte longer and must be refused.
            s->routes["/largest.bin"] = {"200 OK", pattern(196609)};
            s->routes["/too-big.bin"] = {"200 OK", pattern(196610)};
        }
    }

    void downloads_as_intel_hex_data() {
        QTest::addColumn<QString>("url_argument");  // empty: no --url
        QTest::addColumn<QString>("url_env");       // TRAILWREN_NETWORK_INFO_URL; empty: unset
        QTest::addColumn<QString>("ca");            // SSL_CERT_FILE; empty: unset
        QTest::addColumn<QString>("offset");
        QTest::addColumn<int>("size");       // blob size expected; 0: the tool must fail
        QTest::addColumn<QString>("error");  // part of the tool's message on failure
        const QString good = _server->url("/ni.bin");
        QTest::newRow("address from --url") << good << "" << _ca << "0x0" << 1000 << QString();
        // The environment names the empty blob, which makes the tool fail, so success here proves
        // that --url was used.
        QTest::newRow("--url wins over the environment")
            << good << _server->url("/empty.bin") << _ca << "0x0" << 1000 << QString();
        QTest::newRow("address from the environment") << "" << good << _ca << "0x0" << 1000 << QString();
        QTest::newRow("at an offset") << good << "" << _ca << "0x100" << 1000 << QString();
        QTest::newRow("largest blob that fits")
            << _server->url("/largest.bin") << "" << _ca << "0" << 196609 << QString();
        QTest::newRow("server not signed by the CA")
            << _rogue->url("/ni.bin") << "" << _ca << "0x0" << 0 << QString("SSL handshake failed");
        QTest::newRow("system CAs do not know the test CA") << good << ""
                                                            << ""
                                                            << "0x0" << 0 << QString("SSL handshake failed");
        QTest::newRow("CA file missing") << good << "" << path("missing.pem") << "0x0" << 0
                                         << QString("no CA certificates in SSL_CERT_FILE");
        QTest::newRow("not found") << _server->url("/other.bin") << "" << _ca << "0x0" << 0 << QString("Not Found");
        QTest::newRow("empty blob") << _server->url("/empty.bin") << "" << _ca << "0x0" << 0
                                    << QString("empty network info blob");
        QTest::newRow("blob too big") << _server->url("/too-big.bin") << "" << _ca << "0x0" << 0
                                      << QString("(196610 bytes) does not fit");
        // From 0x2FF00 to 0x30000 there is room for 257 bytes, so even the 1000-byte blob is too
        // long.
        QTest::newRow("blob too big for the offset")
            << good << "" << _ca << "0x2FF00" << 0 << QString("(1000 bytes) does not fit");
        // replace() changes its string in place, hence the copy of the good address.
        QTest::newRow("plain http") << QString(good).replace("https:", "http:") << "" << _ca << "0x0" << 0
                                    << QString("must be an https address");
        QTest::newRow("no address") << ""
                                    << "" << _ca << "0x0" << 0 << QString("no download address");
        QTest::newRow("bad offset") << good << "" << _ca << "zero" << 0 << QString("--offset must be");
    }
    void downloads_as_intel_hex() {
        QFETCH(QString, url_argument);
        QFETCH(QString, url_env);
        QFETCH(QString, ca);
        QFETCH(QString, offset);
        QFETCH(int, size);
        QFETCH(QString, error);
        QProcessEnvironment env = base_env();
        if (!url_env.isEmpty()) env.insert("TRAILWREN_NETWORK_INFO_URL", url_env);
        if (!ca.isEmpty()) env.insert("SSL_CERT_FILE", ca);
        // The row's name keeps the outputs apart, so a file left by a successful row cannot upset
        // the check that a failing row wrote none. It also puts spaces in the path.
        const QString output = path(QString("out %1.hex").arg(QTest::currentDataTag()));
        QStringList args{"--offset", offset, "--output", output};
        if (!url_argument.isEmpty()) args << "--url" << url_argument;
        QByteArray err;
        const int code = run_tool(args, env, &err);
        // Requiring a code above 0 rules out the -1 that run_tool gives for a crash or timeout:
        // the tool must fail in an orderly way, with its own message and no output file.
        if (size == 0) {
            QVERIFY2(code > 0, err.constData());
            QVERIFY2(err.startsWith("network_info: ") && QString(err).contains(error), err.constData());
            QVERIFY(!QFile::exists(output));
            return;
        }
        QVERIFY2(code == 0, err.constData());
        // Base 0 takes the prefix into account: "0x100" becomes 256 and a plain "0" is accepted
        // too.
        const quint32 first = offset.toUInt(nullptr, 0);
        const intel_hex::HexImage image = intel_hex::HexImage::read_file(output);
        const QByteArray expected = size == 1000 ? _blob : pattern(size);
        // The end address is inclusive: 1000 bytes at 0x100 span 0x100 to 0x4E7.
        QCOMPARE(image.to_binary(first, first + quint32(size) - 1), expected);
        // Addresses below the offset hold no data and must read as 0xFF. At offset 0 there are
        // none, and first - 1 would wrap around to the largest 32-bit value.
        if (first > 0) QCOMPARE(image.to_binary(0, first - 1), QByteArray(int(first), char(0xFF)));
    }

    // The whole download: NetworkInfo starts a program in internal-tool mode with the tool it
    // finds beside the executable, which fetches over HTTPS; the result is the padded binary.
    void downloads_through_network_info_data() {
        QTest::addColumn<QString>("program");
        QTest::newRow("stand-in for the internal-tool mode") << QCoreApplication::applicationFilePath();
        QTest::newRow("the application") << QString(TW_APP_PATH);
    }
    void downloads_through_network_info() {
        QFETCH(QString, program);
        if (program == TW_APP_PATH) {
            // Until the application has its internal-tool mode, it cannot run the tool: that
            // mode ends at once with status 1 when the tool path is missing.
            QProcess probe;
            probe.start(program, {"run-internal-tool"});
            const bool ended = probe.waitForFinished(30000);
            if (!ended) probe.kill();
            if (!ended || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 1)
                QSKIP("the application has no internal-tool mode yet");
            probe.waitForFinished();
        }
        QCOMPARE(NetworkInfo::default_tool_path(), QString(TW_NETWORK_INFO_TOOL));
        const QString folder = path(QString("user folder %1").arg(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(folder));
        // No check stands between setting and unsetting the variables, so a failure cannot leave
        // them set for later tests. The child must take its copy of the environment while
        // set_output_folder runs.
        qputenv("SSL_CERT_FILE", _ca.toLocal8Bit());
        qputenv("TRAILWREN_NETWORK_INFO_URL", _server->url("/ni.bin").toLocal8Bit());
        NetworkInfo ni;
        ni.set_program(program);
        // The spies are attached before set_output_folder, so that a signal sent during the call
        // is counted too.
        QSignalSpy finished(&ni, &NetworkInfo::download_finished);
        QSignalSpy errors(&ni, &NetworkInfo::error_message);
        QSignalSpy paths(&ni, &NetworkInfo::set_file_path);
        ni.set_output_folder(folder);
        qunsetenv("SSL_CERT_FILE");
        qunsetenv("TRAILWREN_NETWORK_INFO_URL");
        // Waits by running the event loop, which is what lets _server answer the download.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
        QCOMPARE(finished[0][0].toInt(), 0);
        QVERIFY2(errors.isEmpty(), errors.isEmpty() ? "" : qPrintable(errors[0][0].toString()));
        QCOMPARE(paths.size(), 1);
        QFile bin(paths[0][0].toString());
        QVERIFY(bin.open(QIODevice::ReadOnly));
        const QByteArray data = bin.readAll();
        // The binary covers the full 196609 bytes whatever the blob's size: 1000 bytes of data,
        // then 195609 of 0xFF.
        QCOMPARE(data.size(), 196609);
        QCOMPARE(data.left(_blob.size()), _blob);
        QCOMPARE(data.mid(_blob.size()), QByteArray(196609 - _blob.size(), char(0xFF)));
        // The hex file must be gone from the user's folder once the binary is there.
        QVERIFY(!QFile::exists(folder + "/network_info.hex"));
    }
};

int main(int argc, char** argv) {
    // Checked before QtTest sees the arguments, which would otherwise take the mode word for a
    // test function's name. This lets NetworkInfo start the test executable itself as its program.
    if (argc > 1 && std::strcmp(argv[1], "run-internal-tool") == 0) return run_internal_tool(argc, argv);
    QCoreApplication app(argc, argv);
    TestNetworkInfoTool test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_network_info_tool.moc"
