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

// Parses a payload; returns an undefined value (and sets *ok = false) on malformed text.
QJsonValue parse(const QString& text, bool* ok = nullptr);

}  // namespace tw::json
