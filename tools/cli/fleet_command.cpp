/*
 * Runs one update over a set of trackers, from the command line to the summary and exit status.
 * run_update_command first checks the arguments, loads the files and finds the targets; a failure
 * in these steps returns through fail before an update starts. It then sets up the progress view,
 * the history recorder and the update, and runs the Qt event loop until the update ends. The
 * signal handler and that loop share only g_interrupted, which a timer polls. Progress goes to
 * standard error, the summary to standard output.
 */
#include "fleet_command.h"

#include "fleet_images.h"
#include "fleet_report.h"
#include "fleet_targets.h"
#include "fleet_update.h"
#include "scaled_waits.h"

#include "cli_setup.h"
#include "history/history_recorder.h"
#include "history_options.h"
#include "support/clock.h"
#include "support/json_text.h"
#include "support/terminal_text.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <limits>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace fleet {
namespace {

std::atomic_bool g_interrupted{false};

// Only stores a flag, because Qt calls, memory allocation and stdio must not be used inside a
// signal handler. The stop itself is requested later from the event loop.
extern "C" void on_interrupt(int) { g_interrupted = true; }

bool is_terminal(std::FILE* stream) {
#ifdef Q_OS_WIN
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

int terminal_columns(std::FILE* stream) {
#ifndef Q_OS_WIN
    winsize size{};
    // A terminal may report a width of 0 when it does not know its size; that counts as a failure
    // and gives the fallback of 80, as does a stream that is no terminal.
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#else
    Q_UNUSED(stream);
#endif
    return 80;
}

void write_stdout(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// A failure before any tracker runs: one line on standard error (escaped: a tracker's text may be
// in it) and, with --json, one JSON object on standard output as well.
int fail(int status, const QString& text, bool json = false) {
    if (json)
        write_stdout((tw::json::dumps_text_object(
                          {{"error", tw::json::quote(text)}, {"exit_status", tw::json::integer(status)}}) +
                      QLatin1Char('\n'))
                         .toUtf8());
    const QByteArray line = "trailwren-cli update: " + tw::printable(text).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    return status;
}

// What every tracker's record of this run says was written, and from which files.
history::Record history_plan(const FleetFiles& files, const FleetImages& images) {
    // Entries are added in the order device, BLE, modem, network info. With a BLE image and a
    // network info file, the lists of words, file names and checksums have two entries each, while
    // image_versions and image_hashes have one, for the BLE image.
    history::WrittenParts parts;
    const auto sha256 = [&images](const QString& path) {
        // Prefers the bytes already loaded, so the checksum describes what was read at the start
        // even if the file on disk changes later. A path without loaded contents is hashed from
        // disk.
        const auto it = images.contents().constFind(path);
        if (it == images.contents().constEnd()) return history::file_sha256(path);
        return QString::fromLatin1(QCryptographicHash::hash(*it, QCryptographicHash::Sha256).toHex());
    };
    // The three lists must grow together, so that the same index means the same file in each.
    const auto add = [&](const QString& what, const QString& path) {
        parts.written << what;
        parts.file_names << QFileInfo(path).fileName();
        parts.file_sha256s << sha256(path);
    };
    for (const auto& [image, what] : {std::pair{&images.device_fw(), history::Written::DeviceFirmware},
                                      std::pair{&images.ble_fw(), history::Written::BleFirmware}}) {
        // The pair holds a pointer to the member of images; the second dereference tests whether
        // that image is there at all.
        if (!*image) continue;
        add(history::written_words(what), (*image)->path);
        parts.image_versions << (*image)->version.to_display();
        parts.image_hashes << (*image)->hash;
    }
    if (!files.modem_fw.isEmpty()) {
        QString what = QStringLiteral("modem firmware");
        // Without --modem-type the general words stay, because this function is not told which
        // kind will be written.
        if (files.modem_type)
            what =
                history::written_words(*files.modem_type == ModemFwKind::Delta ? history::Written::ModemFirmwareDelta
                                                                               : history::Written::ModemFirmwareFull);
        add(what, files.modem_fw);
    }
    if (!files.network_info.isEmpty()) add(history::written_words(history::Written::NetworkInfo), files.network_info);
    return parts.plan();
}

}  // namespace

int run_update_command(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Updates many trackers in one run, each with the window's own update flow and checks:\n"
        "device and BLE firmware, then modem firmware, then network info.\n\n"
        "Exit status: 0 every tracker succeeded or was skipped, 7 any failed or was stopped,\n"
        "2 usage or an unusable file, 3 no tracker found, or the trackers that failed were unplugged.");
    parser.addHelpOption();
    const QCommandLineOption all_opt("all", "Every attached tracker (as trailwren-cli list shows them).");
    const QCommandLineOption serial_opt("serial", "A tracker by USB serial number (repeatable).", "S");
    const QCommandLineOption port_opt("port", "A tracker by serial port (repeatable).", "P");
    const QCommandLineOption device_opt("device-fw", "Device firmware MCUboot image.", "FILE");
    const QCommandLineOption ble_opt("ble-fw", "BLE firmware MCUboot image.", "FILE");
    const QCommandLineOption modem_opt("modem-fw", "Modem firmware: a release package (.zip), .cbor or .bin.", "FILE");
    const QCommandLineOption modem_type_opt(
        "modem-type", "full or delta: which image of a package (default: as the window picks, delta when both fit).",
        "TYPE");
    const QCommandLineOption network_opt("network-info", "Network info file to program.", "FILE");
    const QCommandLineOption parallel_opt("parallel", "How many trackers at once (default: all).", "N");
    const QCommandLineOption force_opt(
        "force", "Update trackers that run the requested image already; accept untested modem firmware.");
    const QCommandLineOption log_dir_opt("log-dir", "One log file per tracker in DIR (SERIAL.log).", "DIR");
    const QCommandLineOption json_opt("json", "The summary as one JSON document on standard output.");
    const QCommandLineOption log_file_opt("log-file", "Append every log line of the run (all trackers) to FILE.",
                                          "FILE");
    const QCommandLineOption downgrade_opt(
        "allow-downgrade", "Install device or BLE firmware older than the one a tracker runs (refused otherwise).");
    const QCommandLineOption fixed_waits_opt(
        "fixed-waits",
        "After each reset wait the whole fixed time (40 s, 20 s ...) instead of listening for the "
        "tracker's boot banner.");
    // Global options of the other commands that have no meaning here: refused, not ignored.
    QCommandLineOption baud_opt("baud", "", "N");
    QCommandLineOption timeout_opt("timeout", "", "S");
    baud_opt.setFlags(QCommandLineOption::HiddenFromHelp);
    timeout_opt.setFlags(QCommandLineOption::HiddenFromHelp);
    // Tests and benchmarks: fixed waits of half a second and more take FACTOR of their time.
    QCommandLineOption time_scale_opt("time-scale", "", "FACTOR");
    time_scale_opt.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({all_opt, serial_opt, port_opt, device_opt, ble_opt, modem_opt, modem_type_opt, network_opt,
                       parallel_opt, force_opt, log_dir_opt, json_opt, log_file_opt, downgrade_opt, fixed_waits_opt,
                       baud_opt, timeout_opt, time_scale_opt});
    parser.addOptions(cli::history_options());

    // parse() returns errors instead of ending the process as process() would, so they can go
    // through fail with the right status. The json flag is not read yet at this point, hence the
    // separate scan of the arguments.
    if (!parser.parse(arguments)) return fail(EXIT_USAGE, parser.errorText(), cli::wants_json(arguments));
    if (parser.isSet(QStringLiteral("help"))) {
        // The parser only knows the program's name; the usage line names the command too.
        QString help = parser.helpText();
        const qsizetype options = help.indexOf(QLatin1String(" [options]"));
        if (options >= 0) help.insert(options, QLatin1String(" update"));
        write_stdout(help.toUtf8());
        return 0;
    }
    const bool json = parser.isSet(json_opt);
    if (!parser.positionalArguments().isEmpty())
        return fail(EXIT_USAGE, "unexpected argument " + parser.positionalArguments().first(), json);
    // Both options are declared above so that they reach this explanation; undeclared, they would
    // fail in the parser as unknown options.
    if (parser.isSet(baud_opt) || parser.isSet(timeout_opt))
        return fail(EXIT_USAGE,
                    "--baud and --timeout do not apply to update: each tracker runs the window's flow "
                    "(921600 baud, its own timeouts)",
                    json);
    // The run is named before the log file is opened, because the name belongs in the log's header
    // line.
    cli::describe_run(QStringLiteral("update"));
    // Lives until the function returns, so the log stays open until the workers have ended and is
    // closed on each early return as well.
    cli::LogFile log_file;
    if (parser.isSet(log_file_opt) && !log_file.open(parser.value(log_file_opt)))
        return fail(EXIT_USAGE, log_file.error(), json);
    const history::Resolved history_setup = cli::history_settings(parser);
    if (!history_setup.error.isEmpty()) return fail(EXIT_USAGE, history_setup.error, json);

    TargetSelection selection{
        .all = parser.isSet(all_opt), .serials = parser.values(serial_opt), .ports = parser.values(port_opt)};
    // Counts the kinds of selection, not the trackers: two --serial options count as 1 and pass,
    // --all with --port gives 2, and no choice gives 0.
    if (int(selection.all) + int(!selection.serials.isEmpty()) + int(!selection.ports.isEmpty()) != 1)
        return fail(EXIT_USAGE, "choose the trackers with one of --all, --serial S ..., --port P ...", json);

    FleetFiles files{.device_fw = parser.value(device_opt),
                     .ble_fw = parser.value(ble_opt),
                     .modem_fw = parser.value(modem_opt),
                     .modem_type = std::nullopt,
                     .network_info = parser.value(network_opt)};
    if (files.device_fw.isEmpty() && files.ble_fw.isEmpty() && files.modem_fw.isEmpty() && files.network_info.isEmpty())
        return fail(EXIT_USAGE, "nothing to update: give --device-fw, --ble-fw, --modem-fw or --network-info", json);
    if (parser.isSet(modem_type_opt)) {
        files.modem_type = modem_fw_kind_from_string(parser.value(modem_type_opt));
        if (!files.modem_type) return fail(EXIT_USAGE, "--modem-type takes full or delta", json);
        if (files.modem_fw.isEmpty()) return fail(EXIT_USAGE, "--modem-type goes with --modem-fw", json);
    }
    // The largest int stands for no limit when --parallel is not given.
    int parallel = std::numeric_limits<int>::max();
    if (parser.isSet(parallel_opt)) {
        bool ok = false;
        parallel = parser.value(parallel_opt).toInt(&ok);
        if (!ok || parallel < 1) return fail(EXIT_USAGE, "--parallel takes a positive number", json);
    }
    // Declared outside the block below because the process-wide clock points at it while the
    // update runs; it must outlive the workers.
    std::optional<ScaledWaits> scaled_waits;
    if (parser.isSet(time_scale_opt)) {
        bool ok = false;
        const double factor = parser.value(time_scale_opt).toDouble(&ok);
        // A factor can only shorten waits: with 0.1 a fixed wait of 40 s takes 4 s, and 1 leaves
        // it unchanged.
        if (!ok || factor <= 0 || factor > 1) return fail(EXIT_USAGE, "--time-scale takes a factor in (0, 1]", json);
        scaled_waits.emplace(factor);
    }
    RunOptions options{.force = parser.isSet(force_opt),
                       .log_dir = parser.value(log_dir_opt),
                       .allow_downgrade = parser.isSet(downgrade_opt),
                       .fixed_waits = parser.isSet(fixed_waits_opt),
                       .history = nullptr,
                       .history_plan = {}};
    // mkpath also creates missing parent folders and succeeds when the folder exists already.
    if (!options.log_dir.isEmpty() && !QDir().mkpath(options.log_dir))
        return fail(EXIT_USAGE, "cannot create the log folder " + options.log_dir, json);

    // Every file is read and checked before any tracker is touched.
    std::optional<FleetImages> images;
    try {
        images.emplace(FleetImages::load(files));
    } catch (const InputError& e) {
        return fail(EXIT_USAGE, QString::fromUtf8(e.what()), json);
    }
    QList<Target> targets;
    try {
        targets = find_targets(selection);
    } catch (const NoTrackerError& e) {
        return fail(EXIT_NO_TRACKER, QString::fromUtf8(e.what()), json);
    }

    // The clock is replaced only after the last early return, so no error path has to put it back.
    if (scaled_waits) tw::set_clock(&*scaled_waits);
    QList<TrackerStatus> statuses;
    bool interrupted = false;
    {
        // The order of these objects matters, as they are destroyed in reverse: the timer, then
        // the update, then the recorder, and the view last. The view is captured by the callbacks
        // of the others, so it has to be there until they are gone.
        ProgressView view(stderr, is_terminal(stderr), terminal_columns(stderr));
        // Declared before the update, so it ends after it: its last records are written first.
        history::RecorderThread recorder(history_setup.settings);
        // With the recorder as context object, Qt runs the callback in the thread that object
        // belongs to, so a warning emitted from another thread does not touch the view there.
        QObject::connect(&recorder, &history::RecorderThread::warning, &recorder,
                         [&view](const QString& text) { view.message(QStringLiteral("warning: ") + text); });
        options.history = &recorder;
        options.history_plan = history_plan(files, *images);
        FleetUpdate update(targets, *images, options, parallel);
        QObject::connect(&update, &FleetUpdate::changed, &update, [&] { view.show(update.statuses()); });
        // Queued, because quit() has no effect before the event loop runs. If the update finishes
        // between the done() check and exec(), the waiting call still ends the loop.
        QObject::connect(&update, &FleetUpdate::finished, QCoreApplication::instance(), &QCoreApplication::quit,
                         Qt::QueuedConnection);

        // Cleared before the handlers are installed, so a signal that arrives from then on is not
        // lost.
        g_interrupted = false;
        std::signal(SIGINT, on_interrupt);
        std::signal(SIGTERM, on_interrupt);
        QTimer interrupt_poll;
        QObject::connect(&interrupt_poll, &QTimer::timeout, &update, [&] {
            view.show(update.statuses());  // the countdowns run between the trackers' reports
            // Once the update is stopping, later ticks only redraw, so the message is not repeated
            // every 100 ms.
            if (!g_interrupted || update.stopping()) return;
            view.message(QStringLiteral(
                "Stopping: no further tracker starts, uploads stop at their next chunk, an image already "
                "marked finishes its step."));
            update.request_stop();
        });
        interrupt_poll.start(100);

        update.start();
        // An update that is already done after start() skips the event loop, which would have
        // nothing left to wait for.
        if (!update.done()) QCoreApplication::exec();
        interrupt_poll.stop();
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        // Copied out because the update is destroyed at the end of this block. The interrupted
        // mark comes from the update, not from g_interrupted, so a signal that came too late to be
        // acted on does not count.
        statuses = update.statuses();
        interrupted = update.stopping();
        view.show(statuses);
    }  // the workers have ended before standard output comes back
    // Puts the default clock back before scaled_waits is destroyed; otherwise the global pointer
    // would outlive its object.
    tw::set_clock(nullptr);

    // The status is worked out once and also goes into the JSON summary, so the document and the
    // process report the same number.
    const int status = exit_status_of(statuses);
    write_stdout(json ? summary_json(statuses, status, interrupted) : summary_table(statuses).toUtf8());
    return status;
}

}  // namespace fleet
