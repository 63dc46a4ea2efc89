/*
 * Runs a throwaway PostgreSQL cluster by calling its command-line programs, and reaches it over Qt
 * SQL. start() prepares the folder and runs initdb once, then has pg_ctl bring the server up;
 * after stop() a new start() reuses the same data folder. _run() starts these programs and puts
 * the output of a failed one in _error. create_database() needs a running server, while url() only
 * builds text from the folder and port.
 */
#include "support/history_server.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <pwd.h>
#include <unistd.h>

namespace {

constexpr const char* SERVER_USER = "nobody";

// PostgreSQL refuses root by the effective user id, so that id decides here too.
bool as_root() { return geteuid() == 0; }

}  // namespace

// Tries the newest version first and takes a folder only if it holds all three programs, so a "16"
// without initdb gives way to a complete "15".
QString HistoryServer::bin_dir() {
    QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCollator numeric;
    numeric.setNumericMode(true);
    // The swapped arguments sort downwards, and numeric mode puts "16" before "9.6", which a plain
    // text order would reverse.
    std::sort(versions.begin(), versions.end(),
              [&](const QString& a, const QString& b) { return numeric.compare(b, a) < 0; });
    for (const QString& v : versions) {
        const QString bin = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(v);
        if (QFile::exists(bin + "/initdb") && QFile::exists(bin + "/pg_ctl") && QFile::exists(bin + "/postgres"))
            return bin;
    }
    return {};
}

HistoryServer::~HistoryServer() {
    // Connections go while the server is still up; Qt ignores names that the caller has already
    // removed. _dir is destroyed after this body, so pg_ctl still finds the data folder.
    for (int i = 0; i < _connections; ++i) QSqlDatabase::removeDatabase(QStringLiteral("history_server_%1").arg(i));
    stop();
}

bool HistoryServer::_run(const QString& program, const QStringList& args, int timeout_ms) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // The test's current folder may be closed to the server user, and the PostgreSQL programs
    // complain when they cannot enter it.
    p.setWorkingDirectory(_dir.path());
    if (as_root()) p.start(QStringLiteral("runuser"), QStringList{"-u", SERVER_USER, "--", program} + args);
    else p.start(program, args);
    // A program that cannot start, runs too long, crashes or returns non-zero ends up here alike.
    if (!p.waitForFinished(timeout_ms) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        _error = QStringLiteral("%1 failed: %2").arg(program, QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

bool HistoryServer::start() {
    if (_running) return true;
    const QString bin = bin_dir();
    if (bin.isEmpty()) {
        _error = QStringLiteral("PostgreSQL is not installed");
        return false;
    }
    if (!_dir.isValid()) {
        _error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString root = _dir.path();
    if (!_initialised) {
        QFile pwfile(root + "/pw");
        if (!pwfile.open(QIODevice::WriteOnly) || pwfile.write(PASSWORD) < 0) return false;
        // QFile buffers what is written; closing puts the password on disk before initdb, another
        // process, reads it.
        pwfile.close();
        QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                        QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
        // The server user has to read the password file and create the data folder, log and socket
        // in this folder.
        if (as_root()) {
            const passwd* user = getpwnam(SERVER_USER);
            if (!user || chown(qPrintable(root), user->pw_uid, user->pw_gid) != 0 ||
                chown(qPrintable(root + "/pw"), user->pw_uid, user->pw_gid) != 0) {
                _error = QStringLiteral("cannot hand the folder to %1").arg(SERVER_USER);
                return false;
            }
        }
        if (!_run(bin + "/initdb", {"-D", root + "/data", "-U", "tw", "--auth=scram-sha-256",
                                    "--pwfile=" + root + "/pw", "-E", "UTF8", "--no-sync", "--no-instructions"}))
            return false;
        // Set only after success, so a failed initdb is tried again by the next start().
        _initialised = true;
    }
    // pg_ctl passes this through a shell, which turns '' into an empty value. The port still
    // counts without TCP, as it is part of the socket file's name; servers in different folders
    // can therefore share it. -F turns fsync off.
    const QString options = QStringLiteral("-k %1 -c listen_addresses='' -p %2 -F").arg(root).arg(PORT);
    if (!_run(bin + "/pg_ctl",
              {"-D", root + "/data", "-l", root + "/server.log", "-o", options, "-w", "-t", "60", "start"}))
        return false;
    _running = true;
    return true;
}

// Fast mode ends open sessions instead of waiting for them. The flag is cleared first, so a second
// call does nothing, whatever pg_ctl returned.
bool HistoryServer::stop() {
    if (!_running) return true;
    _running = false;
    return _run(bin_dir() + "/pg_ctl", {"-D", _dir.path() + "/data", "-m", "fast", "-w", "stop"});
}

// Encoding the slashes makes libpq read the folder as the host: /tmp/x becomes %2Ftmp%2Fx.
QString HistoryServer::url(const QString& database) const {
    // One arg() call: the encoded folder holds "%2F", which a second arg() would fill in.
    return QStringLiteral("postgresql://tw@%1:%2/%3")
        .arg(QString::fromUtf8(QUrl::toPercentEncoding(_dir.path())), QString::number(PORT), database);
}

// Returns the name even when opening fails, with the reason in _error. The counter moves on either
// way, so the destructor covers failed connections too.
QString HistoryServer::open_connection(const QString& database) {
    const QString name = QStringLiteral("history_server_%1").arg(_connections++);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(_dir.path());
    db.setPort(PORT);
    db.setUserName(QStringLiteral("tw"));
    db.setPassword(QString::fromLatin1(PASSWORD));
    db.setDatabaseName(database);
    if (!db.open()) _error = db.lastError().text();
    return name;
}

// CREATE DATABASE needs a session in an existing database, hence "postgres", which initdb makes.
// That connection stays registered until the destructor.
bool HistoryServer::create_database(const QString& name) {
    const QString connection = open_connection(QStringLiteral("postgres"));
    QSqlQuery q(QSqlDatabase::database(connection));
    // The name is the test's own, a plain word.
    if (!q.exec(QStringLiteral("CREATE DATABASE \"%1\"").arg(name))) {
        _error = q.lastError().text();
        return false;
    }
    return true;
}
