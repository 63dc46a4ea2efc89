/*
 * Renders records as CSV, JSON or an aligned text table. CSV pairs column_titles() with cells() by
 * position, while JSON names its own fields and the text table picks seven columns. All three take
 * times from time_text(), so they are in UTC, and list the records in the order given.
 */
#include "history/history_table.h"

#include "support/json_text.h"
#include "support/terminal_text.h"

#include <algorithm>

namespace history {
namespace {

QString result_cell(const Record& r) { return r.result ? result_words(*r.result) : QStringLiteral("not ended"); }

QString csv_field(const QString& text) {
    // A comma, a quote or a line break would otherwise be read as the end of the field or line.
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
        !text.contains(QLatin1Char('\r')))
        return text;
    // Inner quotes are doubled before the outer ones are added: a "b" becomes "a ""b""".
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

QStringList column_titles() {
    return {"Started (UTC)", "Ended (UTC)",   "Serial",     "Result",          "Written",        "File",
            "File SHA-256",  "Image version", "Image hash", "Versions before", "Versions after", "Cause",
            "Port",          "Station",       "Operator",   "Program version", "Record id"};
}

// Nothing checks the order against column_titles(): a field added in only one of the two puts
// later CSV values under the wrong titles.
QStringList cells(const Record& r) {
    return {time_text(r.started),
            r.ended ? time_text(*r.ended) : QString(),
            r.serial,
            result_cell(r),
            r.written,
            r.file_name,
            r.file_sha256,
            r.image_version,
            r.image_hash,
            r.versions_before,
            r.versions_after,
            r.cause,
            r.port,
            r.station,
            r.operator_name,
            r.program_version,
            r.id.toString(QUuid::WithoutBraces)};
}

QString to_csv(const QList<Record>& records) {
    const auto line = [](const QStringList& fields) {
        QStringList quoted;
        for (const QString& f : fields) quoted << csv_field(f);
        // The last line gets its CRLF too, and an empty list still gives the header line.
        return quoted.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    };
    QString out = line(column_titles());
    for (const Record& r : records) out += line(cells(r));
    return out;
}

QString to_json(const QList<Record>& records) {
    using tw::json::quote;
    // null marks an operation that has not ended, apart from text fields that are merely empty,
    // which are written as "".
    const auto text_or_null = [](const std::optional<QString>& t) { return t ? quote(*t) : QStringLiteral("null"); };
    QStringList items;
    // Each value is JSON text already, quoted or null, when it goes into the object. The result is
    // the stored word, such as "other_version", not the wording of the tables.
    for (const Record& r : records)
        items << tw::json::dumps_text_object({
            {"id", quote(r.id.toString(QUuid::WithoutBraces))},
            {"started", quote(time_text(r.started))},
            {"ended", text_or_null(r.ended ? std::optional(time_text(*r.ended)) : std::nullopt)},
            {"station", quote(r.station)},
            {"operator", quote(r.operator_name)},
            {"program_version", quote(r.program_version)},
            {"serial", quote(r.serial)},
            {"port", quote(r.port)},
            {"written", quote(r.written)},
            {"file_name", quote(r.file_name)},
            {"file_sha256", quote(r.file_sha256)},
            {"image_hash", quote(r.image_hash)},
            {"image_version", quote(r.image_version)},
            {"versions_before", quote(r.versions_before)},
            {"versions_after", quote(r.versions_after)},
            {"result", text_or_null(r.result ? std::optional(result_key(*r.result)) : std::nullopt)},
            {"cause", quote(r.cause)},
        });
    return tw::json::dumps_text_object({{"records", tw::json::dumps_array(items)}}) + QLatin1Char('\n');
}

QString to_text_table(const QList<Record>& records) {
    const QStringList titles{"Started (UTC)", "Serial", "Result", "Written", "File", "Versions after", "Record id"};
    // The titles are the first row, so they count towards the column widths like any other cell.
    QList<QStringList> rows{titles};
    // The first 19 characters drop the milliseconds and the Z: 2026-03-01T08:15:00.250Z shows as
    // 2026-03-01 08:15:00. Text from outside passes through printable() before the widths are
    // measured, so they fit what is really shown.
    for (const Record& r : records)
        rows << QStringList{time_text(r.started).left(19).replace(QLatin1Char('T'), QLatin1Char(' ')),
                            tw::printable(r.serial),
                            result_cell(r),
                            r.written,
                            tw::printable(r.file_name),
                            tw::printable(r.versions_after),
                            r.id.toString(QUuid::WithoutBraces)};
    // Sized by the titles, so a row must not have more cells than there are titles.
    QList<qsizetype> widths(titles.size(), 0);
    for (const QStringList& row : rows)
        for (qsizetype i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    QString out;
    for (const QStringList& row : rows) {
        QString line;
        // Two spaces part the columns: a column whose longest cell has 6 characters is padded to
        // 8. The last cell is not padded, which avoids trailing spaces.
        for (qsizetype i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        out += line + QLatin1Char('\n');
    }
    if (records.isEmpty()) out += QStringLiteral("(no records)\n");
    return out;
}

}  // namespace history
