#pragma once
// JSON text for signal payloads, written the way a default JSON writer writes it:
// ", " between items, ": " after keys, everything outside ASCII as \u escapes
// (surrogate pairs beyond the basic plane), no line breaks. Object members keep the
// order they are given in, which QJsonObject (sorted keys) cannot do.

#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace tw::json {

using Members = QList<QPair<QString, QJsonValue>>;

QString quote(const QString& text);                    // "..." with escapes
QString dumps(const QJsonValue& value);                // QJsonObject members in Qt's (sorted) order
QString dumps_object(const Members& members);          // members in the order given
QString dumps_array(const QStringList& dumped_items);  // items already written as JSON text

// Integers written exactly: a QJsonValue holds a double, exact only up to 2^53.
QString integer(int value);
QString integer(qint64 value);
QString integer(quint64 value);
// An object whose member values are JSON text already (quote(), integer(), dumps() ...), in order.
using TextMembers = QList<QPair<QString, QString>>;
QString dumps_text_object(const TextMembers& members);

// Parses a payload; returns an undefined value (and sets *ok = false) on malformed text.
QJsonValue parse(const QString& text, bool* ok = nullptr);

}  // namespace tw::json
