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

// "TW000001    /dev/ttyUSB0  Uploading firmware 42% (31.2 KiB/s, about 0:12 left)",
// "TW000001    /dev/ttyUSB0  Resetting device... - waiting for tracker reset: 32 s".
// `live`: for a line redrawn in place, with the wait's seconds left by tw::clock(); otherwise the
// wait's bound ("(up to 40 s)"), so that the line does not change by itself.
QString progress_line(const TrackerStatus& status, bool live = true);
// A live line of at most `columns` characters: a long step text is shortened ("…") before the
// figures after it.
QString fitted_progress_line(const TrackerStatus& status, int columns);

class ProgressView {
public:
    // `live`: redraw the lines in place (a terminal), with speed, time left and the countdown of
    // a wait; otherwise print a line for each change of a tracker's step, wait or result, and for
    // every 10 % of an upload (with its speed then).
    // `columns`: the terminal's width; live lines are cut to it so that each stays one line.
    // Call show() as often as wanted: a live frame is written only when it differs.
    ProgressView(std::FILE* out, bool live, int columns = 80) : _out(out), _live(live), _columns(columns) {}
    void show(const QList<TrackerStatus>& statuses);
    void message(const QString& text);  // a line of its own above the progress lines

private:
    void _write(const QString& text);

    std::FILE* _out;
    bool _live;
    int _columns;
    int _drawn = 0;                  // live: lines drawn last time
    QString _frame;                  // live: what was drawn last time
    QHash<QString, QString> _shown;  // plain: what was last printed for each tracker
};

// The table: serial, port, old -> new versions, result, duration; then what went wrong.
QString summary_table(const QList<TrackerStatus>& statuses);
// The same as one JSON document.
QByteArray summary_json(const QList<TrackerStatus>& statuses, int exit_status, bool interrupted);

}  // namespace fleet
