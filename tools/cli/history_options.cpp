/*
 * Settles the update history's settings for a command line and keeps the history record of a
 * single write command. Options win over the stored settings, and the resolved result is what a
 * CommandRecord builds its recorder from. start() begins a record and keeps its id; succeeded() or
 * failed() ends it through that id and then clears it, so one record is ended at most once.
 */
#include "history_options.h"

#include "cli_setup.h"
#include "device/ports/serial_ports.h"
#include "smp/mcuboot_image.h"
#include "support/app_paths.h"

#include <QFileInfo>
#include <QSettings>

namespace cli {

QList<QCommandLineOption> history_options() {
    return {QCommandLineOption("history-url",
                               "Update history on a shared PostgreSQL: postgresql://USER@HOST[:PORT]/DB (the\n"
                               "password from PGPASSWORD, ~/.pgpass or a service file; default: the\n"
                               "history_url setting, else the local history file).",
                               "URL"),
            QCommandLineOption("station", "Station name in the update history (default: the host name).", "NAME"),
            QCommandLineOption("operator", "Operator name in the update history.", "NAME")};
}

history::Resolved history_settings(const QCommandLineParser& parser) {
    // An option left out gives nullopt, while one given with an empty value gives an empty string,
    // so resolve_settings can tell the two apart.
    const auto given = [&parser](const QString& name) -> std::optional<QString> {
        if (!parser.isSet(name)) return std::nullopt;
        return parser.value(name);
    };
    const QSettings store(QSettings::NativeFormat, QSettings::UserScope, SETTINGS_ORG, SETTINGS_APP);
    return history::resolve_settings(store,
                                     {.history_url = given(QStringLiteral("history-url")),
                                      .station = given(QStringLiteral("station")),
                                      .operator_name = given(QStringLiteral("operator"))},
                                     version_text());
}

CommandRecord::CommandRecord(const history::Settings& settings, history::Recorder::WarningSink warn)
    : _recorder(std::make_unique<history::Recorder>(settings, std::move(warn))) {}

CommandRecord::~CommandRecord() = default;

void CommandRecord::start(const QString& command, const QStringList& args, int image, const QString& port) {
    history::Record record;
    if (command == QLatin1String("upload") && !args.isEmpty()) {
        record.written = QStringLiteral("image %1 upload").arg(image);
        record.file_name = QFileInfo(args[0]).fileName();
        record.file_sha256 = history::file_sha256(args[0]);
        try {
            // The name and digest are set before the parse, so a file that is no MCUboot image
            // still gets a record, with its version and hash left empty.
            const smp::McubootImage parsed = smp::McubootImage::load(args[0]);
            record.image_version = parsed.version().to_string();
            record.image_hash = parsed.sha256_hex();
        } catch (const smp::McubootImageError&) {
            // The upload itself says what is wrong with the file.
        }
    } else if (command == QLatin1String("fs-upload") && args.size() >= 2) {
        record.written = QStringLiteral("file upload to %1").arg(args[1]);
        record.file_name = QFileInfo(args[0]).fileName();
        record.file_sha256 = history::file_sha256(args[0]);
    } else {
        // _id stays null here, which turns the later succeeded() or failed() into a no-op: echo,
        // or upload without a file, leaves no record.
        return;
    }
    record.port = port;
    if (const std::optional<SerialPortEntry> entry = find_serial_port_by_device(port))
        record.serial = entry->serial_number;
    _id = _recorder->begin(record);
}

void CommandRecord::succeeded() {
    if (!_id.isNull())
        _recorder->finish(
            _id, {.result = history::Result::Succeeded, .cause = {}, .versions_before = {}, .versions_after = {}});
    // Cleared so that a failed() that follows, say from an error while disconnecting, cannot
    // overwrite the result.
    _id = {};
}

void CommandRecord::failed(const QString& cause) {
    if (!_id.isNull())
        _recorder->finish(
            _id, {.result = history::Result::Failed, .cause = cause, .versions_before = {}, .versions_after = {}});
    _id = {};
}

}  // namespace cli
