/*
 * Prints the recorded update history as a table, JSON or CSV, filtered by the command-line
 * options. run_history_command() checks the arguments first and returns a usage status at the
 * first bad one; only then does it resolve the settings and read the records through
 * history::Recorder. Results and help go to stdout and errors to stderr, so redirected JSON or CSV
 * holds no error text.
 */
#include "history_command.h"

#include "exit_status.h"
#include "history/history_recorder.h"
#include "history/history_table.h"
#include "history_options.h"
#include "support/terminal_text.h"

#include <QCommandLineParser>
#include <QTimeZone>

#include <cstdio>

namespace cli {
namespace {

void write_out(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Returns the given status so that a caller can report and leave in one statement.
int fail(int status, const QString& text) {
    const QByteArray line = "trailwren-cli history: " + tw::printable(text).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    return status;
}

}  // namespace

std::optional<QDateTime> parse_since(const QString& text) {
    const QString t = text.trimmed();
    const QDate date = QDate::fromString(t, Qt::ISODate);
    // The length test sends a date followed by a time to the parser below instead of cutting it to
    // midnight.
    if (date.isValid() && t.size() == 10) return QDateTime(date, QTime(0, 0), QTimeZone::utc());
    QDateTime time = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!time.isValid()) return std::nullopt;
    // Text without an offset is parsed as local time. Changing the zone keeps the clock reading,
    // so 08:30 means 08:30 UTC on any machine, while 08:30+02:00 skips this step and becomes 06:30
    // UTC.
    if (time.timeSpec() == Qt::LocalTime) time.setTimeZone(QTimeZone::utc());
    return time.toUTC();
}

int run_history_command(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "The update history, newest first: every operation that wrote to a tracker, from the window\n"
        "and from trailwren-cli. Read from the local history file, or from the shared server of\n"
        "--history-url (or the history_url setting).");
    parser.addHelpOption();
    const QCommandLineOption serial_opt("serial", "Only this tracker's records.", "S");
    const QCommandLineOption since_opt(
        "since", "Only records started at or after DATE (YYYY-MM-DD, UTC) or an ISO time.", "DATE");
    const QCommandLineOption result_opt(
        "result", "Only records with this result: " + history::result_keys().join(", ") + " or unfinished.", "R");
    const QCommandLineOption limit_opt("limit", "At most N records (the newest).", "N");
    const QCommandLineOption json_opt("json", "One JSON document.");
    const QCommandLineOption csv_opt("csv", "CSV with a header line.");
    parser.addOptions({serial_opt, since_opt, result_opt, limit_opt, json_opt, csv_opt});
    parser.addOptions(history_options());
    // parse() is used because process() would print its own message and exit; here the status and
    // the message prefix are this command's. An unknown option is reported even when --help is
    // given too.
    if (!parser.parse(arguments)) return fail(exit_status::USAGE, parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        QString help = parser.helpText();
        // The parser does not know the subcommand, so its name is put into the usage line: "prog
        // [options]" becomes "prog history [options]". Without that marker the text is left as it
        // is.
        const qsizetype options = help.indexOf(QLatin1String(" [options]"));
        if (options >= 0) help.insert(options, QLatin1String(" history"));
        write_out(help);
        return exit_status::OK;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(exit_status::USAGE, "unexpected argument " + parser.positionalArguments().first());
    if (parser.isSet(json_opt) && parser.isSet(csv_opt)) return fail(exit_status::USAGE, "choose --json or --csv");

    // A limit of 0 stands for none given; --limit itself starts at 1.
    history::Filter filter{.serial = parser.value(serial_opt), .since = std::nullopt, .result = {}, .limit = 0};
    if (parser.isSet(since_opt)) {
        filter.since = parse_since(parser.value(since_opt));
        if (!filter.since) return fail(exit_status::USAGE, "--since takes a date (YYYY-MM-DD) or an ISO time");
    }
    if (parser.isSet(result_opt)) {
        filter.result = parser.value(result_opt).trimmed();
        // `unfinished` is tested apart from the result keys, and any other text that is not a key
        // is refused before the history is read.
        if (filter.result != history::UNFINISHED && !history::result_from_key(filter.result))
            return fail(exit_status::USAGE,
                        "--result takes one of " + history::result_keys().join(", ") + ", unfinished");
    }
    if (parser.isSet(limit_opt)) {
        bool ok = false;
        filter.limit = parser.value(limit_opt).toInt(&ok);
        if (!ok || filter.limit < 1) return fail(exit_status::USAGE, "--limit takes a positive number");
    }
    const history::Resolved resolved = history_settings(parser);
    if (!resolved.error.isEmpty()) return fail(exit_status::USAGE, resolved.error);

    history::Recorder recorder(resolved.settings);
    QString error;
    // An empty list is a success and is still printed in the chosen format; only an absent one
    // means that the read failed.
    const std::optional<QList<history::Record>> records = recorder.find(filter, &error);
    if (!records) return fail(exit_status::FAILED, "cannot read the update history: " + error);
    if (parser.isSet(json_opt)) write_out(history::to_json(*records));
    else if (parser.isSet(csv_opt)) write_out(history::to_csv(*records));
    else write_out(history::to_text_table(*records));
    return exit_status::OK;
}

}  // namespace cli
