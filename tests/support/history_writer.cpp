// A process that writes update history records as fast as it can, for the tests of several
// writers at once: history_writer FILE URL COUNT TAG (URL "" for the local file alone). Each
// record is begun and then finished, as an operation would; warnings go to standard error.

#include "history/history_recorder.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) return 2;
    history::Settings settings{.local_file = args[1],
                               .server = std::nullopt,
                               .station = QStringLiteral("writer"),
                               .operator_name = {},
                               .program_version = QStringLiteral("test")};
    if (!args[2].isEmpty()) {
        auto address = history::parse_server_address(args[2]);
        if (!std::holds_alternative<history::ServerAddress>(address)) return 2;
        settings.server = std::get<history::ServerAddress>(address);
    }
    int warnings = 0;
    history::Recorder recorder(settings, [&warnings](const QString& text) {
        ++warnings;
        std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    const int count = args[3].toInt();
    for (int i = 0; i < count; ++i) {
        history::Record record;
        record.serial = QStringLiteral("%1-%2").arg(args[4]).arg(i % 20);
        record.written = QStringLiteral("device firmware");
        record.image_version = QStringLiteral("2.0.%1").arg(i);
        const QUuid id = recorder.begin(record);
        recorder.finish(id, {.result = history::Result::Succeeded,
                             .cause = {},
                             .versions_before = QStringLiteral("device_fw 1.0.0"),
                             .versions_after = QStringLiteral("device_fw 2.0.%1").arg(i)});
    }
    return warnings == 0 ? 0 : 1;
}
