#include "device/workers/file_info_worker.h"

#include "smp/mcuboot_image.h"
#include "support/json_text.h"

FileInfoWorker::FileInfoWorker(QObject* parent) : WorkerBase(parent) {}

// The queue must outlive the thread that reads it.
FileInfoWorker::~FileInfoWorker() { stop_thread(); }

void FileInfoWorker::validate_path(const QString& path) {
    _path_queue.push(path);
    poke();
}

WorkerBase::NextStep FileInfoWorker::run_step() {
    if (auto path = _path_queue.try_pop()) emit path_info(path_info_for(*path));
    return _path_queue.empty() ? NextStep::WhenPoked : NextStep::AfterInterval;
}

QString FileInfoWorker::path_info_for(const QString& path) {
    // Any failure (no file, a folder, not an image, no hash) is an answer, not an error: the
    // panel shows "N/A" and the worker goes on.
    try {
        if (path.isEmpty()) throw smp::McubootImageError("no path");  // spares Qt's own warning
        const smp::McubootImage image = smp::McubootImage::load(path);
        const smp::ImageVersion& v = image.version();
        const QByteArray hash = image.sha256();
        if (hash.isEmpty()) throw smp::McubootImageError("no SHA-256 TLV");
        const QString version = QStringLiteral("%1.%2.%3").arg(v.major).arg(v.minor).arg(v.revision);
        return tw::json::dumps_object({{QStringLiteral("path"), path},
                                       {QStringLiteral("status"), QStringLiteral("OK")},
                                       {QStringLiteral("version"), version},
                                       {QStringLiteral("hash"), QString::fromLatin1(hash.toHex())}});
    } catch (...) {}
    return tw::json::dumps_object(
        {{QStringLiteral("path"), path}, {QStringLiteral("status"), QStringLiteral("ERROR")}});
}
