/*
 * Keeps one record of a writing operation open from begin() to one of succeeded(), failed() or
 * stopped(), and hands both ends to the recorder thread. The id returned at the start ties the two
 * together. The callbacks given to begin() are kept with it, so the versions can be asked again at
 * the end. The static plan functions only build the record to begin with.
 */
#include "gui/history_recording.h"

#include <QFileInfo>

WindowHistory::WindowHistory(const history::Settings& settings, QObject* parent)
    : QObject(parent), _recorder(std::make_unique<history::RecorderThread>(settings)) {
    connect(_recorder.get(), &history::RecorderThread::warning, this, &WindowHistory::warning);
    if (settings.server) {
        // Only a configured server gives the timer a reason to run; the first resend comes one
        // full interval, a minute, after construction.
        _resend = new QTimer(this);
        connect(_resend, &QTimer::timeout, _recorder.get(), &history::RecorderThread::send_kept);
        _resend->start(RESEND_INTERVAL_MS);
    }
}

WindowHistory::~WindowHistory() = default;

void WindowHistory::begin(history::Record plan, Versions versions, OtherVersion other_version) {
    // An operation whose end never came (the device manager died) is left unended, as it is.
    plan.versions_before = versions ? versions() : QString();
    // The earlier versions must be in the plan before this call, since _end() passes none.
    const QUuid id = _recorder->begin(plan);
    _running = Running{.id = id, .versions = std::move(versions), .other_version = std::move(other_version)};
}

void WindowHistory::_end(history::Result result, const QString& cause) {
    if (!_running) return;
    // Copied before the reset, which destroys the id and the callbacks still needed below. A
    // second end report then finds nothing running and is ignored.
    const Running running = *_running;
    _running.reset();
    _recorder->finish(running.id, {.result = result,
                                   .cause = cause,
                                   .versions_before = {},
                                   .versions_after = running.versions ? running.versions() : QString()});
}

void WindowHistory::succeeded() {
    // Asked before _end(), which clears _running and the callback with it. Without a callback the
    // result is a plain Succeeded.
    const bool other = _running && _running->other_version && _running->other_version();
    _end(other ? history::Result::SucceededOtherVersion : history::Result::Succeeded, {});
}

void WindowHistory::failed(const QString& cause) { _end(history::Result::Failed, cause); }

void WindowHistory::stopped(const QString& cause) { _end(history::Result::Stopped, cause); }

history::Record WindowHistory::firmware_plan(const QList<ImageFile>& images) {
    // The lists run in parallel: entry 0 of each belongs to the first image, so every image must
    // add to all five, even an empty hash.
    history::WrittenParts parts;
    for (const ImageFile& image : images) {
        parts.written << history::written_words(image.what);
        parts.file_names << QFileInfo(image.path).fileName();
        parts.file_sha256s << history::file_sha256(image.path);
        parts.image_versions << image.version;
        parts.image_hashes << image.hash;
    }
    return parts.plan();
}

history::Record WindowHistory::file_plan(history::Written what, const QString& path, const QString& expected_version) {
    history::Record plan;
    plan.written = history::written_words(what);
    plan.file_name = QFileInfo(path).fileName();
    plan.file_sha256 = history::file_sha256(path);
    plan.image_version = expected_version;
    return plan;
}
