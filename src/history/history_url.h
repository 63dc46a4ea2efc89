#pragma once
// The shared history server's address: postgresql://USER@HOST[:PORT]/DB. It never holds a
// password: libpq finds that in its usual places (PGPASSWORD, ~/.pgpass, a service file), so it
// is never typed on a command line or written to a log. HOST may be a socket folder, written
// percent-encoded (postgresql://tw@%2Fvar%2Frun%2Fpostgresql/history).

#include <QString>
#include <variant>

namespace history {

struct ServerAddress {
    QString user;
    QString host;
    int port = 5432;
    QString database;

    // The address as given (it holds no secret), for messages.
    QString text() const;
};

// The address, or why the text is not one.
std::variant<ServerAddress, QString> parse_server_address(const QString& url);

}  // namespace history
