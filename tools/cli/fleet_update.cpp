/*
 * Runs the updates of several trackers side by side and reports when they are over. start() fills
 * the free slots, and each run that finishes frees one and pulls in the next. _next, _active and
 * _ended carry the shared count, and a run that could not start goes straight into _ended.
 */
#include "fleet_update.h"

#include "exit_status.h"

#include <algorithm>

namespace fleet {

// At least one slot is kept, since with none no tracker would start and done() would stay false.
FleetUpdate::FleetUpdate(const QList<Target>& targets, const FleetImages& images, const RunOptions& options,
                         int parallel, QObject* parent)
    : QObject(parent), _parallel(std::max(1, parallel)) {
    for (const Target& target : targets) {
        auto run = std::make_unique<TrackerRun>(target, images, options);
        connect(run.get(), &TrackerRun::changed, this, &FleetUpdate::changed);
        connect(run.get(), &TrackerRun::finished, this, &FleetUpdate::_on_run_finished);
        _runs.push_back(std::move(run));
    }
}

FleetUpdate::~FleetUpdate() = default;

void FleetUpdate::start() {
    _start_more();
    // Covers the case where no run gets going, with no targets or none that starts, since
    // _on_run_finished() is not called then.
    _check_done();
}

void FleetUpdate::_check_done() {
    if (_finished || !done()) return;
    _finished = true;
    emit finished();
}

// Runs that never started are missing from _ended, so after a stop it is enough that none is
// active: with 5 trackers and 2 stopped midway, _ended is 2 and _active 0.
bool FleetUpdate::done() const { return _ended == int(_runs.size()) || (_stopping && _active == 0); }

void FleetUpdate::request_stop() {
    if (_stopping) return;
    // Set before the loop, so that a run ending during it does not pull in another.
    _stopping = true;
    for (const auto& run : _runs) run->request_stop();
    emit changed();
    _check_done();
}

void FleetUpdate::_start_more() {
    while (!_stopping && _active < _parallel && _next < int(_runs.size())) {
        TrackerRun& run = *_runs[size_t(_next++)];
        if (run.start()) {
            ++_active;
        } else {
            ++_ended;  // it could not even start (its log file): counted as failed
            emit changed();
        }
    }
}

void FleetUpdate::_on_run_finished() {
    --_active;
    ++_ended;
    _start_more();
    emit changed();
    _check_done();
}

QList<TrackerStatus> FleetUpdate::statuses() const {
    QList<TrackerStatus> out;
    for (const auto& run : _runs) out << run->status();
    return out;
}

int exit_status_of(const QList<TrackerStatus>& statuses) {
    const auto good = [](const TrackerStatus& s) {
        return s.outcome == Outcome::Succeeded || s.outcome == Outcome::Skipped;
    };
    if (std::all_of(statuses.begin(), statuses.end(), good)) return 0;
    // Trackers that only went away fail as a port does.
    const bool only_unplugged = std::all_of(statuses.begin(), statuses.end(),
                                            [&good](const TrackerStatus& s) { return good(s) || s.unplugged; });
    // One success and one unplugged tracker give PORT; a further failure of another kind turns
    // that into EXIT_SOME_FAILED.
    return only_unplugged ? cli::exit_status::PORT : EXIT_SOME_FAILED;
}

}  // namespace fleet
