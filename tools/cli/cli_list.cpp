/*
 * Finds the attached trackers among the system and virtual serial ports and prints them as a text
 * table or one JSON object. run_list_command parses the arguments, takes one sorted snapshot from
 * attached_trackers and passes it to a formatter, which only builds text; the local write function
 * then does the output. The list goes to standard output and plain messages to standard error.
 */
#include "cli_list.h"

#include "cli_setup.h"
#include "device/defaults.h"
#include "device/ports/serial_ports.h"
#include "exit_status.h"
#include "support/json_text.h"
#include "support/terminal_text.h"

#include <QCommandLineParser>
#include <algorithm>
#include <cstdio>

namespace cli {
namespace {

// Writes by byte count, so a NUL inside the text does not cut it short. The flush keeps standard
// output and standard error in order when both end up in the same place.
void write(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

bool is_tracker(const SerialPortEntry& entry) { return entry.vid == TRAILWREN_VID && entry.pid == TRAILWREN_PID; }

}  // namespace

// Real and virtual ports pass the same vendor and product test; only the list an entry came from
// decides is_virtual.
QList<AttachedTracker> attached_trackers() {
    QList<AttachedTracker> trackers;
    for (const SerialPortEntry& entry : list_system_serial_ports())
        if (is_tracker(entry))
            trackers.append({.serial = entry.serial_number, .port = entry.device, .is_virtual = false});
    for (const SerialPortEntry& entry : list_virtual_serial_ports())
        if (is_tracker(entry))
            trackers.append({.serial = entry.serial_number, .port = entry.device, .is_virtual = true});
    // The two lists were appended one after the other, so this sort is what mixes real and virtual
    // trackers. Trackers without a serial number come first, ordered among themselves by port.
    std::stable_sort(trackers.begin(), trackers.end(), [](const AttachedTracker& a, const AttachedTracker& b) {
        return std::tie(a.serial, a.port) < std::tie(b.serial, b.port);
    });
    return trackers;
}

QString trackers_table(const QList<AttachedTracker>& trackers) {
    QList<QStringList> rows{{QStringLiteral("SERIAL"), QStringLiteral("PORT"), QStringLiteral("VIRTUAL")}};
    for (const AttachedTracker& t : trackers)
        rows << QStringList{t.serial.isEmpty() ? QStringLiteral("-") : t.serial, t.port,
                            t.is_virtual ? QStringLiteral("yes") : QStringLiteral("no")};
    // The headings are row 0, so the columns are at least 6 and 4 characters wide. An 8-character
    // serial number widens the first column to 8, and SERIAL gets two spaces of padding before the
    // two-space gap. The last column stays unpadded, which avoids trailing spaces.
    qsizetype serial_width = 0, port_width = 0;
    for (const QStringList& row : rows) {
        serial_width = std::max(serial_width, row[0].size());
        port_width = std::max(port_width, row[1].size());
    }
    QString table;
    for (const QStringList& row : rows)
        table += row[0].leftJustified(serial_width) + QStringLiteral("  ") + row[1].leftJustified(port_width) +
                 QStringLiteral("  ") + row[2] + QLatin1Char('\n');
    return tw::printable(table);  // a serial number is the device's text
}

// Values go in as finished JSON text: strings are quoted first, true and false are bare. A missing
// serial number stays an empty string here, not the table's "-".
QString trackers_json(const QList<AttachedTracker>& trackers) {
    namespace json = tw::json;
    QStringList items;
    for (const AttachedTracker& t : trackers)
        items << json::dumps_text_object(
            {{"serial", json::quote(t.serial)},
             {"port", json::quote(t.port)},
             {"virtual", t.is_virtual ? QStringLiteral("true") : QStringLiteral("false")}});
    return json::dumps_text_object({{"trackers", json::dumps_array(items)}}) + QLatin1Char('\n');
}

int run_list_command(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lists the attached trackers (USB 0403:6015, and the virtual trackers of TRAILWREN_VIRTUAL_PORTS):\n"
        "serial number, port and whether it is virtual, ordered by serial number. Exit status 0, also\n"
        "when none is attached (then \"no tracker found\" on standard error)."));
    const QCommandLineOption help_opt({"h", "help"}, QStringLiteral("Show this help."));
    const QCommandLineOption json_opt(
        "json",
        QStringLiteral("One JSON object on standard output: {\"trackers\": [{\"serial\", \"port\", \"virtual\"}]}."));
    parser.addOptions({help_opt, json_opt});
    // Looked up before parsing, because a parse error must itself be reported as JSON when that
    // was asked for.
    const bool json_early = wants_json(arguments);
    const auto fail = [json_early](const QString& text) {
        if (json_early)
            write(stdout, tw::json::dumps_text_object({{"error", tw::json::quote(text)},
                                                       {"exit_status", tw::json::integer(exit_status::USAGE)}}) +
                              QLatin1Char('\n'));
        write(stderr, "trailwren-cli list: " + tw::printable(text) + QLatin1Char('\n'));
        return exit_status::USAGE;
    };
    if (!parser.parse(arguments)) return fail(parser.errorText());
    if (parser.isSet(help_opt)) {
        QString help = parser.helpText();
        // Turns "trailwren-cli [options]" into "trailwren-cli list [options]"; if the marker is
        // not found, the help is printed unchanged.
        const qsizetype options = help.indexOf(QLatin1String(" [options]"));
        if (options >= 0) help.insert(options, QLatin1String(" list"));
        write(stdout, help);
        return exit_status::OK;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail("unexpected argument " + parser.positionalArguments().first());

    const QList<AttachedTracker> trackers = attached_trackers();
    // JSON is tested first, so an empty list still gives a JSON object and no "no tracker found"
    // message.
    if (parser.isSet(json_opt)) {
        write(stdout, trackers_json(trackers));
    } else if (trackers.isEmpty()) {
        write(stderr, QStringLiteral("no tracker found\n"));
    } else {
        write(stdout, trackers_table(trackers));
    }
    return exit_status::OK;
}

}  // namespace cli
