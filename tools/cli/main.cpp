// trailwren-cli: SMP commands from the command line, for scripts, production lines and for
// checking the SMP client against any device.

#include "cli_commands.h"
#include "cli_list.h"
#include "cli_setup.h"
#include "device/ports/port_latency.h"
#include "exit_status.h"
#include "fleet_command.h"
#include "history_command.h"
#include "history_options.h"
#include "support/json_text.h"
#include "support/logging.h"
#include "support/terminal_text.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace {

namespace status = cli::exit_status;

const tw::Logger logger(QStringLiteral("trailwren-cli"));

// Goes to stdout through the C library, past any QTextStream on the same stream; text still held
// in such a stream has to be flushed first or it comes out later than this.
void write_stdout(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// A failure: one line on standard error (device text escaped) and, with --json, one JSON object
// on standard output as well.
int fail(int exit_status, const QString& text, bool json, const tw::json::TextMembers& details = {}) {
    logger.error(text);
    if (json)
        write_stdout(
            tw::json::dumps_text_object(tw::json::TextMembers{{"error", tw::json::quote(text)},
                                                              {"exit_status", tw::json::integer(exit_status)}} +
                                        details) +
            QLatin1Char('\n'));
    // The escaping comes first, then each line feed that is left becomes a space, so the message
    // takes one line however many the text had. The line feed added at the end is the only one
    // written.
    const QByteArray line =
        ("trailwren-cli: " + tw::printable(text).replace(QLatin1Char('\n'), QLatin1Char(' '))).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    return exit_status;
}

QString description() {
    return QStringLiteral(
               "SMP (MCUmgr) commands for a TrailWren tracker.\n\n"
               "Commands: list | echo TEXT | params | images | upload FILE [--image N] | confirm HASH | reset |\n"
               "          stat GROUP | fs-upload FILE DEVICE_PATH | shell [--raw] \"COMMAND\"\n"
               "          update ... (many trackers in one run: trailwren-cli update --help)\n"
               "          history ... (the update history: trailwren-cli history --help)\n"
               "Options go before or after the command. Text from the device is shown with its control\n"
               "characters escaped (\\xHH, \\u{HH}); shell --raw writes the device's output unchanged.\n\n") +
           cli::exit_status_help();
}

}  // namespace

// Runs in two steps. The commands with option sets of their own (list, update, history) are found
// in the raw arguments and handed on before the parser below exists, because it would reject
// options it does not know. The other commands share that parser: their options are checked first,
// then the port is opened, and each kind of exception becomes its own exit status.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("trailwren-cli");
    const QStringList arguments = app.arguments();
    // Looked up in the raw arguments because a parse error has to be reported in the right form
    // before the parser can say whether --json was given.
    const bool json_early = cli::wants_json(arguments);

    // Index 0 is the program itself, so only a position above 0 is a command.
    const int command_at = cli::command_index(arguments, {"--image"});
    if (command_at > 0 && arguments[command_at] == QLatin1String("list")) {
        // Only the command word is dropped and the rest keeps its order: "trailwren-cli --json
        // list" is handed on as "trailwren-cli --json", the program still first.
        QStringList list_arguments = arguments;
        list_arguments.removeAt(command_at);
        return cli::run_list_command(list_arguments);
    }
    // The production-line command has options of its own; the global ones work there too.
    if (command_at > 0 && arguments[command_at] == QLatin1String("update")) {
        QStringList fleet_arguments = arguments;
        fleet_arguments.removeAt(command_at);
        return fleet::run_update_command(fleet_arguments);
    }
    if (command_at > 0 && arguments[command_at] == QLatin1String("history")) {
        QStringList history_arguments = arguments;
        history_arguments.removeAt(command_at);
        return cli::run_history_command(history_arguments);
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    const QCommandLineOption help_opt({"h", "help"}, "Show this help.");
    const QCommandLineOption version_opt("version", "Show the program's version.");
    const QCommandLineOption port_opt("port", "Serial port of the tracker.", "PORT");
    const QCommandLineOption baud_opt("baud", "Baud rate (default 921600).", "N", "921600");
    const QCommandLineOption timeout_opt("timeout", "Response timeout in seconds (default 3).", "S", "3");
    const QCommandLineOption json_opt("json", "One JSON object on standard output (also for an error).");
    const QCommandLineOption log_file_opt("log-file", "Append every log line of the run to FILE.", "FILE");
    const QCommandLineOption image_opt("image", "Image number for upload (default 0).", "N", "0");
    const QCommandLineOption quiet_opt("quiet", "No progress line on uploads.");
    const QCommandLineOption raw_opt("raw", "shell: the device's output unchanged, control characters included.");
    parser.addOptions({help_opt, version_opt, port_opt, baud_opt, timeout_opt, json_opt, log_file_opt, image_opt,
                       quiet_opt, raw_opt});
    parser.addOptions(cli::history_options());
    parser.addPositionalArgument("command", "The command and its arguments.");
    // parse() reports an error by its return value, where process() would print it and exit by
    // itself, past the JSON form and the exit statuses used here.
    if (!parser.parse(arguments)) return fail(status::USAGE, parser.errorText(), json_early);
    // Help and version are answered before the checks for a port and a command, so they work
    // without either.
    if (parser.isSet(help_opt)) {
        write_stdout(parser.helpText());
        return status::OK;
    }
    if (parser.isSet(version_opt)) {
        const QString version = cli::version_text();
        if (version.isEmpty()) return fail(status::FAILED, "cannot read the VERSION file", false);
        write_stdout("trailwren-cli " + version + "\n");
        return status::OK;
    }
    const bool json = parser.isSet(json_opt);
    const QStringList positional = parser.positionalArguments();
    // value(0) gives an empty string when no command was typed; positional[0] may be used only
    // after the isEmpty() check below.
    cli::describe_run(positional.value(0));
    cli::LogFile log_file;
    if (parser.isSet(log_file_opt) && !log_file.open(parser.value(log_file_opt)))
        return fail(status::USAGE, log_file.error(), json);

    if (!parser.isSet(port_opt)) return fail(status::USAGE, "--port PORT is required", json);
    if (positional.isEmpty())
        return fail(status::USAGE,
                    "no command given (one of: " + cli::Commands::names().join(", ") + ", update, history)", json);
    // toInt() gives 0 for text that is no number, so the flags are needed: "--image abc" would
    // otherwise pass as image 0, which is a valid number.
    bool ok_baud = false, ok_timeout = false, ok_image = false;
    const int baud = parser.value(baud_opt).toInt(&ok_baud);
    const double timeout = parser.value(timeout_opt).toDouble(&ok_timeout);
    cli::Options options;
    options.json = json;
    options.raw = parser.isSet(raw_opt);
    options.image = parser.value(image_opt).toInt(&ok_image);
    if (!ok_baud || baud <= 0) return fail(status::USAGE, "--baud takes a positive number", json);
    if (!ok_timeout || timeout <= 0) return fail(status::USAGE, "--timeout takes a positive number of seconds", json);
    if (!ok_image || options.image < 0) return fail(status::USAGE, "--image takes a non-negative number", json);
    if (options.raw && positional[0] != QLatin1String("shell"))
        return fail(status::USAGE, "--raw goes with the shell command", json);
    // The one --timeout value serves both as the client's response timeout and as the limit for
    // upload chunks.
    options.chunk_timeout_s = timeout;

    const QString port = parser.value(port_opt);
    logger.info(QStringLiteral("trailwren-cli %1 on %2").arg(positional.join(' '), port));
    QTextStream out(stdout);
    // With --quiet or --json the progress text ends up in this string, which nothing reads, so
    // Commands can write it without asking. Otherwise it goes to standard error and leaves
    // standard output to the results.
    QString discard;
    QTextStream no_progress(&discard);
    QTextStream progress(stderr);
    // Resolved before the port is opened, so an unusable history address ends the run as a usage
    // error with the tracker untouched.
    const history::Resolved history_setup = cli::history_settings(parser);
    if (!history_setup.error.isEmpty()) return fail(status::USAGE, history_setup.error, json);
    // The write commands leave a record in the update history; a history that cannot be
    // written is a warning, never the command's failure.
    cli::CommandRecord record(history_setup.settings, [](const QString& text) {
        const QByteArray line = "trailwren-cli: warning: " + tw::printable(text).toUtf8() + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    });
    // The flush puts what the command has already printed ahead of the JSON object that fail()
    // writes directly to stdout. record.failed() does nothing if the error came before
    // record.start(), as when the port cannot be opened.
    const auto device_failed = [&](int exit_status, const QString& text, const tw::json::TextMembers& details = {}) {
        out.flush();
        record.failed(text);
        return fail(exit_status, text, json, details);
    };
    // Handlers are tried from top to bottom, so a type has to stand above its base classes;
    // std::exception comes last and catches what the others leave.
    try {
        smp::SmpClient client(port, baud, 10, tw::Seconds(timeout));
        client.connect();
        {
            // The inner block ends before disconnect(), and an exception unwinds in the same
            // order, since client was constructed first and is destroyed last.
            const LowLatencyPort low_latency(client);  // restored before the port closes
            cli::Commands commands(client, out, parser.isSet(quiet_opt) || json ? no_progress : progress, options);
            // Begun only once the port is connected, so a run that never reached the tracker
            // leaves no record, and before run(), so that an interrupted upload leaves one.
            record.start(positional[0], positional.mid(1), options.image, port);
            commands.run(positional[0], positional.mid(1));
            // Comes before disconnect(): if closing the port then throws, the exit status tells of
            // that error, but the record keeps the command's own result.
            record.succeeded();
            out.flush();
        }
        client.disconnect();
    } catch (const cli::UsageError& e) {
        return device_failed(status::USAGE, e.text(), e.details());
    } catch (const cli::DeviceCommandFailed& e) {
        return device_failed(status::COMMAND, e.text(), e.details());
    } catch (const cli::WrongAnswer& e) {
        return device_failed(status::DEVICE_ERROR, e.text(), e.details());
    } catch (const smp::SmpPortError& e) {
        return device_failed(status::PORT, port + ": " + QString::fromUtf8(e.what()));
    } catch (const smp::SmpTimeout& e) {
        return device_failed(
            status::NO_ANSWER,
            QStringLiteral("no answer from the device on %1 (%2)").arg(port, QString::fromUtf8(e.what())));
    } catch (const smp::SmpErrorResponse& e) {
        return device_failed(status::DEVICE_ERROR,
                             "the device answered with an error: " + smp::describe_error(e.info()));
    } catch (const smp::SmpProtocolError& e) {  // e.g. an upload acknowledged beyond the data sent
        return device_failed(status::DEVICE_ERROR, "wrong answer from the device: " + QString::fromUtf8(e.what()));
    } catch (const smp::SmpMalformedResponse& e) {
        return device_failed(status::DEVICE_ERROR,
                             "the device's answer cannot be read: " + QString::fromUtf8(e.what()));
    } catch (const smp::SmpFailure& e) {
        // The device answered, but its answer breaks the protocol (an offset outside the upload ...).
        return device_failed(status::DEVICE_ERROR, "wrong answer from the device: " + QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        return device_failed(status::FAILED, QString::fromUtf8(e.what()));
    }
    return status::OK;
}
