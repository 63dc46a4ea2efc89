#pragma once
// What a fleet update shows: one progress line per tracker while it runs (redrawn in place on
// a terminal, plain lines otherwise), and at the end a summary table or one JSON document.

#include "tracker_run.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <cstdio>

namespace fleet {

// "TW000001  /dev/ttyUSB0  (1/2 - Device firmware) - Uploading firmware 42%"
QString progress_line(const TrackerStatus& status);

class ProgressView {
public:
    // `live`: redraw the lines in place (a terminal); otherwise print a line for each change
    // of a tracker's step or result, and for every 10 % of an upload.
    // `columns`: the terminal's width; live lines are cut to it so that each stays one line.
    ProgressView(std::FILE* out, bool live, int columns = 80) : _out(out), _live(live), _columns(columns) {}
    void show(const QList<TrackerStatus>& statuses);
    void message(const QString& text);  // a line of its own above the progress lines

private:
    void _write(const QString& text);

    std::FILE* _out;
    bool _live;
    int _columns;
    int _drawn = 0;                  // live: lines drawn last time
    QHash<QString, QString> _shown;  // plain: what was last printed for each tracker
};

// The table: serial, port, old -> new versions, result, duration; then what went wrong.
QString summary_table(const QList<TrackerStatus>& statuses);
// The same as one JSON document.
QByteArray summary_json(const QList<TrackerStatus>& statuses, int exit_status, bool interrupted);

}  // namespace fleet
