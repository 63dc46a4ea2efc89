/*
 * Reads a server address into its parts and writes one back as text. The parser splits the raw
 * text first and decodes percent signs afterwards, so an encoded slash in a socket folder is not
 * taken for the start of the database name.
 */
#include "history/history_url.h"

#include <QRegularExpression>
#include <QUrl>

namespace history {

QString ServerAddress::text() const {
    // A host that starts with a slash is a socket folder; encoded, /var/run reads %2Fvar%2Frun and
    // can be parsed again.
    QString shown_host = host.startsWith(QLatin1Char('/')) ? QString::fromUtf8(QUrl::toPercentEncoding(host)) : host;
    // One arg() call: an encoded socket folder holds "%2F", which a later arg() would fill in.
    return QStringLiteral("postgresql://%1@%2:%3/%4").arg(user, shown_host, QString::number(port), database);
}

std::variant<ServerAddress, QString> parse_server_address(const QString& url) {
    // The groups are user, host (plain or in brackets), optional port and database. A query or
    // fragment after the database does not match.
    static const QRegularExpression form(
        QStringLiteral(R"(^postgres(?:ql)?://([^@/]*)@(\[[^\]/]+\]|[^/:\[\]]*)(?::([0-9]{1,5}))?/([^/?#]+)$)"));
    const QRegularExpressionMatch m = form.match(url.trimmed());
    const QString usage = QStringLiteral("the history address must read postgresql://USER@HOST[:PORT]/DB");
    if (!m.hasMatch()) return usage;
    const QString user = m.captured(1);
    // Said before anything else: a password in the address would end up in shell histories.
    if (user.contains(QLatin1Char(':')))
        return QStringLiteral(
            "the history address must not hold a password: put it in ~/.pgpass, PGPASSWORD or a "
            "libpq service file");
    ServerAddress address{.user = QUrl::fromPercentEncoding(user.toUtf8()),
                          .host = QUrl::fromPercentEncoding(m.captured(2).toUtf8()),
                          .port = 5432,
                          .database = QUrl::fromPercentEncoding(m.captured(4).toUtf8())};
    // The brackets only keep an IPv6 address apart from the port: [::1] becomes ::1.
    if (address.host.startsWith(QLatin1Char('[')) && address.host.endsWith(QLatin1Char(']')))
        address.host = address.host.mid(1, address.host.size() - 2);
    if (address.user.isEmpty() || address.host.isEmpty() || address.database.isEmpty()) return usage;
    if (!m.captured(3).isEmpty()) {
        // Five digits at most cannot overflow an int, but 0 and 99999 match the form and need the
        // range check.
        address.port = m.captured(3).toInt();
        if (address.port < 1 || address.port > 65535) return QStringLiteral("the history address has no valid port");
    }
    return address;
}

}  // namespace history
