#pragma once
// The fleet update: one TrackerRun per tracker, at most `parallel` at a time. A stop request
// (Ctrl-C) starts no further tracker and asks the running ones to stop at their next safe point.

#include "fleet_images.h"
#include "fleet_targets.h"
#include "tracker_run.h"

#include <QList>
#include <QObject>
#include <memory>
#include <vector>

namespace fleet {

class FleetUpdate : public QObject {
    Q_OBJECT
public:
    FleetUpdate(const QList<Target>& targets, const FleetImages& images, const RunOptions& options, int parallel,
                QObject* parent = nullptr);
    ~FleetUpdate() override;

    void start();
    void request_stop();
    bool stopping() const { return _stopping; }
    bool done() const;

    // One status per tracker, in the order of the targets.
    QList<TrackerStatus> statuses() const;

signals:
    void changed();
    void finished();

private:
    void _start_more();
    void _on_run_finished();
    void _check_done();  // emits finished once

    std::vector<std::unique_ptr<TrackerRun>> _runs;
    int _parallel;
    int _next = 0;
    int _active = 0;
    int _ended = 0;
    bool _stopping = false;
    bool _finished = false;
};

// 0 when every tracker succeeded or was skipped; 3 when the others were unplugged; 7 otherwise.
int exit_status_of(const QList<TrackerStatus>& statuses);
constexpr int EXIT_SOME_FAILED = 7;

}  // namespace fleet
