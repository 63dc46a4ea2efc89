/*
 * Writes JSON values as single-line ASCII text and parses such text back. dumps() picks a writer
 * by type and calls itself for nested values; objects and arrays are joined from finished pieces.
 * Text that is already JSON is inserted as it stands, which lets integers beyond a double's exact
 * range through unchanged.
 */
#include "support/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLocale>
#include <cmath>

namespace tw::json {

QString quote(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {  // UTF-16 units: non-BMP characters come out as surrogate pairs
        const ushort u = c.unicode();
        switch (u) {
            case '"':
                out += QStringLiteral("\\\"");
                break;
            case '\\':
                out += QStringLiteral("\\\\");
                break;
            case '\n':
                out += QStringLiteral("\\n");
                break;
            case '\r':
                out += QStringLiteral("\\r");
                break;
            case '\t':
                out += QStringLiteral("\\t");
                break;
            case '\b':
                out += QStringLiteral("\\b");
                break;
            case '\f':
                out += QStringLiteral("\\f");
                break;
            default:
                if (u < 0x20 || u >= 0x7f)  // DEL too: only printable ASCII stays as it is
                    out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
                else out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

static QString dumps_number(double d) {
    // Whole numbers below 2^53 are written as integers, so 3.0 gives "3" and never an exponent.
    // The size limit also keeps the cast to qint64 within range; it is tested before the cast is
    // made.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.007199254740992e15)
        return QString::number(qint64(d));
    return QString::number(d, 'g', QLocale::FloatingPointShortest);  // shortest text that reads back
}

QString dumps(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            return QStringLiteral("null");
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QJsonValue::Double:
            return dumps_number(value.toDouble());
        case QJsonValue::String:
            return quote(value.toString());
        case QJsonValue::Array: {
            QStringList items;
            for (const QJsonValue& item : value.toArray()) items << dumps(item);
            return dumps_array(items);
        }
        case QJsonValue::Object: {
            Members members;
            const QJsonObject object = value.toObject();
            // Copies the members in the object's own iteration order, so that dumps_object() does
            // the writing for both kinds of object.
            for (auto it = object.begin(); it != object.end(); ++it) members.append({it.key(), it.value()});
            return dumps_object(members);
        }
    }
    return QStringLiteral("null");
}

QString dumps_object(const Members& members) {
    QStringList parts;
    for (const auto& [key, value] : members) parts << quote(key) + QStringLiteral(": ") + dumps(value);
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// Separate overloads keep 64-bit values out of a double: 9007199254740993 keeps its last digit.
QString integer(int value) { return QString::number(value); }
QString integer(qint64 value) { return QString::number(value); }
QString integer(quint64 value) { return QString::number(value); }

QString dumps_text_object(const TextMembers& members) {
    QStringList parts;
    // Only the key is quoted here. The value must be complete JSON text already; a plain string
    // passed without quote() would make the result malformed.
    for (const auto& [key, text] : members) parts << quote(key) + QStringLiteral(": ") + text;
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

QString dumps_array(const QStringList& dumped_items) {
    return QLatin1Char('[') + dumped_items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QJsonValue parse(const QString& text, bool* ok) {
    // QJsonDocument only takes objects and arrays at the top; wrap to accept any value.
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(("[" + text + "]").toUtf8(), &error);
    // The wrapped array must hold exactly one item: empty text gives none and "1, 2" gives two, so
    // both are refused although the array itself parses.
    const bool good = error.error == QJsonParseError::NoError && doc.isArray() && doc.array().size() == 1;
    if (ok) *ok = good;
    // A valid "null" returns a Null value, which differs from the Undefined returned on failure.
    return good ? doc.array().at(0) : QJsonValue(QJsonValue::Undefined);
}

}  // namespace tw::json
