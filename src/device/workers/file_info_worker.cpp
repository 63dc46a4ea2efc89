#include "device/workers/file_info_worker.h"

#include "smp/mcuboot_image.h"

#include <QFileInfo>

FileInfoWorker::FileInfoWorker(QObject* parent) : WorkerBase(parent) { qRegisterMetaType<ImageFileInfo>(); }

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

ImageFileInfo FileInfoWorker::path_info_for(const QString& path) {
    // Any failure (no file, a folder, not an image, no hash) is an answer, not an error: the
    // panel shows "N/A" with the reason, and the worker goes on.
    QString reason;
    try {
        if (path.isEmpty()) throw smp::McubootImageError("No file chosen");  // spares Qt's own warning
        if (QFileInfo(path).isDir()) throw smp::McubootImageError("This is a folder, not an image file");
        const smp::McubootImage image = smp::McubootImage::load(path);
        const QByteArray hash = image.sha256();
        if (hash.isEmpty()) throw smp::McubootImageError("Not a usable image: it has no SHA-256 hash TLV");
        return ImageFileInfo{.path = path,
                             .ok = true,
                             .version = FirmwareVersion::from_header(image.version()),
                             .hash = QString::fromLatin1(hash.toHex()),
                             .reason = {}};
    } catch (const std::exception& e) {
        reason = QString::fromUtf8(e.what());
    } catch (...) {
        reason = QStringLiteral("The file cannot be read as an image");
    }
    return ImageFileInfo{.path = path, .ok = false, .version = {}, .hash = {}, .reason = reason};
}
