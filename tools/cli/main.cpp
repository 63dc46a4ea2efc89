// trailwren-cli: SMP commands from the command line, for scripts, production lines and for
// checking the SMP client against any device.

#include "cli_commands.h"
#include "device/port_latency.h"
#include "fleet_command.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace {

// Exit statuses
constexpr int EXIT_FAILED = 1;  // any other failure
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_PORT = 3;          // the port cannot be opened or failed
constexpr int EXIT_TIMEOUT = 4;       // the device did not answer
constexpr int EXIT_DEVICE_ERROR = 5;  // the device answered with an error response or a wrong answer
constexpr int EXIT_COMMAND = 6;       // a shell command returned non-zero

int fail(int status, const QString& text) {
    QTextStream(stderr) << "trailwren-cli: " << text << "\n";
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("trailwren-cli");
    // The production-line command has options of its own.
    if (app.arguments().value(1) == QLatin1String("update")) return fleet::run_update_command(app.arguments());

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "SMP (MCUmgr) commands for a TrailWren tracker.\n\n"
        "Commands: echo TEXT | params | images | upload FILE [--image N] | confirm HASH | reset |\n"
        "          stat GROUP | fs-upload FILE DEVICE_PATH | shell \"COMMAND\"\n"
        "          (trailwren-cli update --help: many trackers in one run)\n\n"
        "Exit status: 0 success, 1 failure, 2 usage, 3 port or device gone, 4 no answer,\n"
        "5 error response or wrong answer, 6 shell command returned non-zero.");
    parser.addHelpOption();
    const QCommandLineOption port_opt("port", "Serial port of the tracker.", "PORT");
    const QCommandLineOption baud_opt("baud", "Baud rate (default 921600).", "N", "921600");
    const QCommandLineOption timeout_opt("timeout", "Response timeout in seconds (default 3).", "S", "3");
    const QCommandLineOption image_opt("image", "Image number for upload (default 0).", "N", "0");
    const QCommandLineOption json_opt("json", "One JSON object on standard output.");
    const QCommandLineOption quiet_opt("quiet", "No progress line on uploads.");
    parser.addOptions({port_opt, baud_opt, timeout_opt, image_opt, json_opt, quiet_opt});
    parser.addPositionalArgument("command", "The command and its arguments.");
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    if (!parser.isSet(port_opt)) return fail(EXIT_USAGE, "--port PORT is required");
    if (positional.isEmpty())
        return fail(EXIT_USAGE, "no command given (one of: " + cli::Commands::names().join(", ") + ")");
    bool ok_baud = false, ok_timeout = false, ok_image = false;
    const int baud = parser.value(baud_opt).toInt(&ok_baud);
    const double timeout = parser.value(timeout_opt).toDouble(&ok_timeout);
    cli::Options options;
    options.json = parser.isSet(json_opt);
    options.image = parser.value(image_opt).toInt(&ok_image);
    if (!ok_baud || baud <= 0) return fail(EXIT_USAGE, "--baud takes a positive number");
    if (!ok_timeout || timeout <= 0) return fail(EXIT_USAGE, "--timeout takes a positive number of seconds");
    if (!ok_image || options.image < 0) return fail(EXIT_USAGE, "--image takes a non-negative number");
    options.chunk_timeout_s = timeout;

    const QString port = parser.value(port_opt);
    QTextStream out(stdout);
    QString discard;
    QTextStream no_progress(&discard);
    QTextStream progress(stderr);
    try {
        smp::SmpClient client(port, baud, 10, timeout);
        client.connect();
        {
            const LowLatencyPort low_latency(client);  // restored before the port closes
            cli::Commands commands(client, out, parser.isSet(quiet_opt) || options.json ? no_progress : progress,
                                   options);
            commands.run(positional[0], positional.mid(1));
            out.flush();
        }
        client.disconnect();
    } catch (const cli::UsageError& e) {
        out.flush();
        return fail(EXIT_USAGE, QString::fromUtf8(e.what()));
    } catch (const cli::DeviceCommandFailed& e) {
        out.flush();
        return fail(EXIT_COMMAND, QString::fromUtf8(e.what()));
    } catch (const smp::SmpPortError& e) {
        return fail(EXIT_PORT, port + ": " + QString::fromUtf8(e.what()));
    } catch (const smp::SmpTimeout& e) {
        return fail(EXIT_TIMEOUT,
                    QStringLiteral("no answer from the device on %1 (%2)").arg(port, QString::fromUtf8(e.what())));
    } catch (const smp::SmpProtocolError& e) {  // a wrong answer, e.g. data acknowledged that was never sent
        return fail(EXIT_DEVICE_ERROR, QString::fromUtf8(e.what()));
    } catch (const smp::SmpErrorResponse& e) {
        return fail(EXIT_DEVICE_ERROR, "the device answered with an error: " + e.info().to_string());
    } catch (const cli::WrongAnswer& e) {
        return fail(EXIT_DEVICE_ERROR, QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        return fail(EXIT_FAILED, QString::fromUtf8(e.what()));
    }
    return 0;
}
