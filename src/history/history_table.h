#pragma once
// The history as others read it: CSV (the window's "Export CSV", `history --csv`), one JSON
// document (`history --json`) and the rows of a plain table (the window, `history`).

#include "history/history_record.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace history {

// The columns, in the order every form shows them.
QStringList column_titles();
// One record's cells, as column_titles() orders them. An unended record's result reads
// "not ended".
QStringList cells(const Record& record);

// RFC 4180: a header line, then one line per record; fields quoted where needed, CRLF line ends.
QString to_csv(const QList<Record>& records);
// {"records": [{"id": ..., "started": ..., ...}, ...]}
QString to_json(const QList<Record>& records);
// Aligned columns of the main fields, for a terminal.
QString to_text_table(const QList<Record>& records);

}  // namespace history
