#pragma once
// A PostgreSQL server of a test's own: initdb and pg_ctl from Debian's postgresql package, a
// data folder and socket in a temporary folder, no TCP port. The server runs as an unprivileged
// user ("nobody" when the test runs as root: PostgreSQL refuses root), and only takes the
// password of its user "tw", which the test hands to libpq in PGPASSWORD.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class HistoryServer {
public:
    // The folder with initdb and pg_ctl, "" when PostgreSQL is not installed.
    static QString bin_dir();

    HistoryServer() = default;
    ~HistoryServer();
    HistoryServer(const HistoryServer&) = delete;
    HistoryServer& operator=(const HistoryServer&) = delete;

    // Makes the cluster (first time) and starts the server; false with error() set.
    bool start();
    bool stop();
    QString error() const { return _error; }

    // A new, empty database on the server.
    bool create_database(const QString& name);
    // postgresql://tw@<socket folder>:PORT/<database>, with the socket folder percent-encoded.
    QString url(const QString& database) const;
    static constexpr const char* PASSWORD = "s3cret-'pw";
    static constexpr int PORT = 55432;

    // A Qt SQL connection to `database` (the caller removes it with QSqlDatabase::removeDatabase).
    QString open_connection(const QString& database);

private:
    bool _run(const QString& program, const QStringList& args, int timeout_ms = 60000);

    QTemporaryDir _dir;
    bool _initialised = false;
    bool _running = false;
    QString _error;
    int _connections = 0;
};
