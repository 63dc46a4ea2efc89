#pragma once
// The configuration file: one name="value" line per setting, UTF-8. These are the pure parts:
// what an export writes and how a line of a file to program is read.

#include "device/config/config_field.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// What an export writes, and the ui_names of the settings it leaves out, each list in the order
// of the settings. Nothing is escaped, so every file reads as it always did.
struct ConfigExport {
    QByteArray text;         // lines end with "\n" (text mode makes that the platform's line end)
    QStringList skipped;     // no type definition on the device
    QStringList unread;      // no value read from the device (value_read false)
    QStringList unwritable;  // the line would not read back as the same name and value (a line
                             // break in the value, a quote at its start or end)
};
ConfigExport config_export(const QList<ConfigField>& fields);
// The "Success" box's text: where the file went, then one paragraph per kind of left-out setting.
QString config_export_message(const QString& file_path, const ConfigExport& result);

// Lines of a file to program: LF, CR LF and a lone CR each end a line; a line end at the very
// end does not start another line.
QStringList split_config_lines(const QString& text);

struct ConfigFileEntry {
    QString key;
    QString value;  // quotes at both ends removed
    // Not empty: the line is an error, with this text for its detail. A quote at only one end
    // of the value (or two different ones) means a line break cut the value short.
    QString problem;
};
// Absent for a line that is skipped: blank, a comment ("#"), or without "=".
std::optional<ConfigFileEntry> parse_config_line(const QString& line);

QString config_program_summary(int success_count, int fail_count, const QStringList& details);
