/*
 * Writes settings as name="value" lines and reads such lines back. config_export() tests each line
 * with split_config_lines() and parse_config_line(), so a change to how lines are read also
 * changes which settings can be exported. The format has no escapes; a setting it cannot carry
 * goes into one of the lists that config_export_message() turns into paragraphs.
 */
#include "device/config/config_file.h"

#include <QRegularExpression>

namespace {

// Removes every leading and trailing ch, not just one pair. Text made of nothing but ch becomes
// empty, as the bounds stop where they meet.
QString strip_char(QString text, QChar ch) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == ch) ++begin;
    while (end > begin && text.at(end - 1) == ch) --end;
    return text.mid(begin, end - begin);
}

}  // namespace

ConfigExport config_export(const QList<ConfigField>& fields) {
    ConfigExport result;
    for (const ConfigField& field : fields) {
        // Checked before value_read, so a setting without a type definition is listed once, as
        // skipped, even though it was not read either.
        if (field.error) {
            result.skipped.append(field.ui_name);
            continue;
        }
        // An empty value in the file would be programmed into the next device as if it were real.
        if (!field.value_read) {
            result.unread.append(field.ui_name);
            continue;
        }
        // Written only when reading the line gives back exactly this name and value.
        const QString line = field.name + QStringLiteral("=\"") + field.value + QLatin1Char('"');
        const auto back = parse_config_line(line);
        // A value a, line break, b splits into two lines; the value 'x' loses its own quotes and
        // comes back as x; a name starting with "#" reads as a comment and gives no entry, which
        // is why back is tested before it is used.
        if (split_config_lines(line).size() != 1 || !back || !back->problem.isEmpty() || back->key != field.name ||
            back->value != field.value) {
            result.unwritable.append(field.ui_name);
            continue;
        }
        result.text += line.toUtf8() + '\n';
    }
    return result;
}

QString config_export_message(const QString& file_path, const ConfigExport& result) {
    const auto paragraph = [](const QString& heading, const QStringList& names) {
        return names.isEmpty()
                   ? QString()
                   : QStringLiteral("\n\n") + heading + QStringLiteral(":\n - ") + names.join(QStringLiteral("\n - "));
    };
    return QStringLiteral("Data exported to:\n") + file_path +
           paragraph(QStringLiteral("The following items were skipped because their type definition is missing from "
                                    "the device firmware"),
                     result.skipped) +
           paragraph(QStringLiteral("The following items were not read from the device and were left out"),
                     result.unread) +
           paragraph(QStringLiteral("The following items were skipped because a configuration file cannot hold "
                                    "their value (a line break, or a quote at its start or end)"),
                     result.unwritable);
}

QStringList split_config_lines(const QString& text) {
    // CR LF has to come first in the pattern, or each such pair would count as two line ends and
    // add an empty line.
    static const QRegularExpression line_end(QStringLiteral("\r\n|\n|\r"));
    QStringList lines = text.split(line_end);
    // "a\nb\n" is two lines, and an empty file none.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

std::optional<ConfigFileEntry> parse_config_line(const QString& raw) {
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) return std::nullopt;
    // Only the first "=" separates, so a="b=c" has the value b=c.
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    if (equals < 0) return std::nullopt;
    ConfigFileEntry entry;
    entry.key = line.left(equals).trimmed();
    const QString quoted = line.mid(equals + 1).trimmed();
    // The order matters: "'x'" is reduced to x, but '"x"' keeps its double quotes, because the
    // first pass finds none at the ends.
    entry.value = strip_char(strip_char(quoted, QLatin1Char('"')), QLatin1Char('\''));
    // Gives a null QChar for anything but a quote, so two unquoted ends compare equal and a bare
    // value is accepted.
    auto quote_at = [&](qsizetype at) {
        const QChar ch = quoted.at(at);
        return ch == '"' || ch == '\'' ? ch : QChar();
    };
    // A lone quote would match itself as both first and last character, hence the separate test
    // for size 1.
    if (!quoted.isEmpty() && (quoted.size() == 1 ? !quote_at(0).isNull() : quote_at(0) != quote_at(quoted.size() - 1)))
        entry.problem = QStringLiteral("Quote not closed on its line (a value cannot span lines)");
    return entry;
}

QString config_program_summary(int success_count, int fail_count, const QStringList& details) {
    QString text = QStringLiteral("Results: Programming Configuration File\n\nSuccess: %1\nFailures: %2")
                       .arg(success_count)
                       .arg(fail_count);
    // Appended after the numbers are filled in, so a "%1" inside a detail stays as it is.
    if (!details.isEmpty()) text += QStringLiteral("\n\nDetails:\n") + details.join(QLatin1Char('\n'));
    return text;
}
