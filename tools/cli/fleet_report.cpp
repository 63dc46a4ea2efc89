/*
 * Turns TrackerStatus values into progress lines, a final table and a JSON document, and writes
 * the running display. line_parts() builds the pieces of a line, which progress_line() joins as
 * they are and fitted_progress_line() fits to a width. ProgressView overwrites its previous frame
 * when live and otherwise appends a line when a tracker's coarse state has changed. Both modes
 * compare with what the last show() left behind, so one view has to serve the whole run.
 */
#include "fleet_report.h"

#include "support/json_text.h"
#include "support/terminal_text.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

namespace fleet {
namespace {

const QString ARROW = QStringLiteral(" \u2192 ");

QString version_cell(const VersionChange& change) {
    if (change.after.isEmpty() || change.after == change.before) return change.before;
    return change.before + ARROW + change.after;
}

// Rounded to whole seconds before the split, so 59.6 becomes 60 and prints as 1:00, not 0:60.
// Minutes are not carried into hours: 3600 seconds give 60:00.
QString duration_text(double seconds) {
    const int s = int(seconds + 0.5);
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString result_text(const TrackerStatus& status) {
    QString text = to_string(status.outcome);
    if (!status.message.isEmpty()) text += QStringLiteral(": ") + status.message;
    if (!status.cause.isEmpty()) text += QStringLiteral(" (cause: %1)").arg(status.cause);
    return text.replace(QLatin1Char('\n'), QLatin1Char(' '));
}

// The parts of a progress line, each escaped (tracker texts, progress texts with device answers
// and logged causes go to a terminal): the tracker, the step, and what follows the step (percent,
// speed, wait), or the result.
struct LineParts {
    QString tracker;
    QString step;
    QString tail;
};

LineParts line_parts(const TrackerStatus& status, bool live) {
    // Line breaks become spaces so that each tracker takes one line, which the cursor movement in
    // ProgressView counts on.
    const auto shown = [](const QString& text) {
        return tw::printable(text).replace(QLatin1Char('\n'), QLatin1Char(' '));
    };
    LineParts parts{.tracker = shown(QStringLiteral("%1  %2  ").arg(status.target.serial, -10).arg(status.target.port)),
                    .step = {},
                    .tail = {}};
    if (status.outcome != Outcome::Running) {
        parts.tail = shown(result_text(status));
        return parts;
    }
    parts.step = shown(status.step);
    QString tail;
    // A negative percent means that the step has no progress figure.
    if (status.percent >= 0) tail += QStringLiteral(" %1%").arg(status.percent);
    if (!status.rate.isEmpty()) tail += QStringLiteral(" (%1)").arg(status.rate);
    // In a live line, a wait of 40 s begun 8.5 s ago has 31.5 left and shows 32 s. Taking off 1e-9
    // keeps a remainder such as 32.0000000001 from showing as 33. Once the bound has passed, the
    // wait is left out.
    if (const auto& wait = status.wait) {
        if (!live) {
            tail += QStringLiteral(" - waiting for %1 (up to %2 s)")
                        .arg(awaited_words(wait->what))
                        .arg(qint64(std::ceil(wait->bound.count())));
        } else if (const double left = (wait->started + wait->bound - tw::clock().now()).count(); left > 0) {
            // Rounded up, as the window counts: never "0 s" while it still runs.
            tail += QStringLiteral(" - waiting for %1: %2 s")
                        .arg(awaited_words(wait->what))
                        .arg(qint64(std::ceil(left - 1e-9)));
        }
    }
    parts.tail = shown(tail);
    return parts;
}

}  // namespace

QString progress_line(const TrackerStatus& status, bool live) {
    const LineParts parts = line_parts(status, live);
    return parts.tracker + parts.step + parts.tail;
}

QString fitted_progress_line(const TrackerStatus& status, int columns) {
    const LineParts parts = line_parts(status, true);
    const QString line = parts.tracker + parts.step + parts.tail;
    if (line.size() <= columns) return line;
    // The step gives way first: the figures that move are at the end.
    const qsizetype room = columns - parts.tracker.size() - parts.tail.size() - 1;
    // With 70 columns, a tracker part of 26 and a tail of 34, the room is 70 - 26 - 34 - 1 = 9,
    // the 1 being the ellipsis, so "Uploading firmware" becomes "Uploading…". With room below 8,
    // or for a finished tracker, which has no step to shorten, the whole line is cut at its right
    // end.
    if (room >= 8) return parts.tracker + parts.step.left(room) + QChar(0x2026) + parts.tail;
    return line.left(columns);
}

void ProgressView::_write(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), _out);
    std::fflush(_out);
}

void ProgressView::message(const QString& text) {
    if (_live && _drawn > 0) {
        // Above the progress lines: take them away, print, draw them again next time.
        _write(QStringLiteral("\x1b[%1A\x1b[J").arg(_drawn));
        // With both reset, the next show() does not move the cursor up over the message, and it
        // draws the lines again even if no status has changed.
        _drawn = 0;
        _frame.clear();
    }
    _write(text + QLatin1Char('\n'));
}

void ProgressView::show(const QList<TrackerStatus>& statuses) {
    if (_live) {
        QString frame;
        // The cursor goes back to the first line drawn last time, and each line is cleared before
        // it is rewritten, so a shorter text leaves no remains. The width is columns - 1, at least
        // 20: a line that wrapped would make the count of lines to go up too small.
        if (_drawn > 0) frame += QStringLiteral("\x1b[%1A").arg(_drawn);
        for (const TrackerStatus& status : statuses)
            frame += QStringLiteral("\r\x1b[2K") + fitted_progress_line(status, std::max(_columns - 1, 20)) +
                     QLatin1Char('\n');
        if (frame == _frame) return;
        _frame = frame;
        _drawn = int(statuses.size());
        _write(frame);
        return;
    }
    for (const TrackerStatus& status : statuses) {
        if (status.outcome == Outcome::NotStarted) continue;
        // Uploads are shown in steps of 10 %, so a pipe gets a readable number of lines; the
        // speed is that of the moment the step is reached.
        TrackerStatus coarse = status;
        // 47 becomes 40. The rate is cleared for the comparison, since each change of speed would
        // otherwise count as a new line; it is put back for printing and is not stored.
        if (coarse.percent >= 0) coarse.percent = coarse.percent / 10 * 10;
        coarse.rate.clear();
        const QString line = progress_line(coarse, false);
        // Keyed by serial and port together, so trackers without a serial number do not share an
        // entry.
        QString& shown = _shown[status.target.serial + status.target.port];
        // A wait that has ended needs no line of its own: the step it belonged to was shown.
        const bool wait_ended = !status.wait && shown.startsWith(line + QStringLiteral(" - waiting for "));
        if (line == shown || wait_ended) {
            // Stored although nothing is printed: after a wait has ended, the shorter line is the
            // one to compare with, so a second wait in the same step is printed again.
            shown = line;
            continue;
        }
        shown = line;
        coarse.rate = status.rate;
        _write(progress_line(coarse, false) + QLatin1Char('\n'));
    }
}

QString summary_table(const QList<TrackerStatus>& statuses) {
    const QStringList header{QStringLiteral("SERIAL"), QStringLiteral("PORT"),     QStringLiteral("DEVICE FW"),
                             QStringLiteral("BLE FW"), QStringLiteral("MODEM FW"), QStringLiteral("NETWORK INFO"),
                             QStringLiteral("RESULT"), QStringLiteral("TIME")};
    QList<QStringList> rows{header};
    for (const TrackerStatus& s : statuses)
        rows << QStringList{s.target.serial,
                            s.target.port,
                            version_cell(s.versions[Component::DeviceFw]),
                            version_cell(s.versions[Component::BleFw]),
                            version_cell(s.versions[Component::ModemFw]),
                            version_cell(s.versions[Component::NetworkInfo]),
                            to_string(s.outcome),
                            s.outcome == Outcome::NotStarted ? QStringLiteral("-") : duration_text(s.duration.count())};
    QList<qsizetype> widths(header.size(), 0);
    for (const QStringList& row : rows)
        for (qsizetype i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    QString table;
    for (const QStringList& row : rows) {
        QStringList cells;
        for (qsizetype i = 0; i < row.size(); ++i) cells << row[i].leftJustified(widths[i]);
        table += cells.join(QStringLiteral("  ")).trimmed() + QLatin1Char('\n');
    }
    // The table cells hold only the bare outcome; message and cause follow here, one line per
    // tracker, named by its port when it has no serial number.
    for (const TrackerStatus& s : statuses) {
        table +=
            QStringLiteral("%1: %2").arg(s.target.serial.isEmpty() ? s.target.port : s.target.serial, result_text(s));
        if (!s.history_id.isEmpty()) table += QStringLiteral(" [history record %1]").arg(s.history_id);
        table += QLatin1Char('\n');
    }
    return tw::printable(table);
}

// The values given to dumps_text_object() are JSON text already: strings pass through
// json::quote(), while null, true, false and numbers go in as they stand. A raw string would break
// the document.
QByteArray summary_json(const QList<TrackerStatus>& statuses, int exit_status, bool interrupted) {
    namespace json = tw::json;
    QStringList trackers;
    for (const TrackerStatus& s : statuses) {
        json::TextMembers versions;
        for (const Component c : ALL_COMPONENTS) {
            // An empty `after` is written as the old version, so "new" equals "old" for a
            // component that was left alone.
            const VersionChange& change = s.versions[c];
            versions.append(
                {component_key(c), json::dumps_text_object(
                                       {{"old", json::quote(change.before)},
                                        {"new", json::quote(change.after.isEmpty() ? change.before : change.after)}})});
        }
        // The duration is rounded to tenths: 12.34 gives qRound(123.4) = 123 and then 12.3. A
        // missing history id is null, not an empty string.
        trackers << json::dumps_text_object(
            {{"serial", json::quote(s.target.serial)},
             {"port", json::quote(s.target.port)},
             {"result", json::quote(to_string(s.outcome))},
             {"message", json::quote(s.message)},
             {"cause", json::quote(s.cause)},
             {"versions", json::dumps_text_object(versions)},
             {"duration_s", json::dumps(qRound(s.duration.count() * 10) / 10.0)},
             {"history_id", s.history_id.isEmpty() ? QStringLiteral("null") : json::quote(s.history_id)}});
    }
    // One member per line keeps a long run readable; every text is escaped (ASCII only).
    const QString document = json::dumps_text_object(
        {{"trackers", trackers.isEmpty() ? QStringLiteral("[]") : "[\n  " + trackers.join(",\n  ") + "\n]"},
         {"interrupted", interrupted ? QStringLiteral("true") : QStringLiteral("false")},
         {"exit_status", json::integer(exit_status)}});
    return (document + QLatin1Char('\n')).toUtf8();
}

}  // namespace fleet
