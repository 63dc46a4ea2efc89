#pragma once
// trailwren-cli list: the attached trackers (the window's USB ids, virtual trackers included),
// each with its serial number and port, as a table or one JSON object.

#include <QList>
#include <QString>
#include <QStringList>

namespace cli {

struct AttachedTracker {
    QString serial;  // USB serial number, "" when the port reports none
    QString port;
    bool is_virtual = false;  // a simulated tracker from the virtual ports file
};

// Ordered by serial number, then port: the order in which `update` takes them.
QList<AttachedTracker> attached_trackers();

QString trackers_table(const QList<AttachedTracker>& trackers);
QString trackers_json(const QList<AttachedTracker>& trackers);

// `arguments`: the whole command line without the word "list" (the program first). Returns the
// exit status.
int run_list_command(const QStringList& arguments);

}  // namespace cli
