#pragma once
// The update history's options, taken by every command that writes to a tracker and by
// `history`: --history-url, --station, --operator, each over the settings store's value.
// And the record of a single-tracker write command (upload, fs-upload).

#include "history/history_recorder.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <memory>

namespace cli {

QList<QCommandLineOption> history_options();
// The settings the options and the settings store give; `error` says why the address is unusable.
history::Resolved history_settings(const QCommandLineParser& parser);

// The record of one write command on one tracker: begun by start(), ended by succeeded() or
// failed(). A command that never gets there leaves the record unended, as a crash would.
class CommandRecord {
public:
    CommandRecord(const history::Settings& settings, history::Recorder::WarningSink warn);
    ~CommandRecord();
    // `command`: upload or fs-upload; `args`: its arguments. Nothing is recorded for other commands.
    void start(const QString& command, const QStringList& args, int image, const QString& port);
    void succeeded();
    void failed(const QString& cause);

private:
    std::unique_ptr<history::Recorder> _recorder;
    QUuid _id;
};

}  // namespace cli
