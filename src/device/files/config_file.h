#pragma once
// The configuration file: one name="value" line per setting, UTF-8. These are the pure parts:
// what an export writes and how a line of a file to program is read.

#include "device/config_field.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// Export: settings without a type definition are left out (their ui_names in `skipped`).
// Lines end with "\n"; a file opened in text mode turns that into the platform's line end.
QByteArray config_export_text(const QList<ConfigField>& fields, QStringList* skipped);
QString config_export_message(const QString& file_path, const QStringList& skipped);

// Lines of a file to program: LF, CR LF and a lone CR each end a line; a line end at the very
// end does not start another line.
QStringList split_config_lines(const QString& text);

struct ConfigFileEntry {
    QString key;
    QString value;  // quotes at both ends removed
};
// Absent for a line that is skipped: blank, a comment ("#"), or without "=".
std::optional<ConfigFileEntry> parse_config_line(const QString& line);

QString config_program_summary(int success_count, int fail_count, const QStringList& details);
