#include "device/workers/modem_fw_file_worker.h"

#include <QFileInfo>

ModemFwFileInfo ModemFwFileInfo::inspect(const QString& path) {
    ModemFwFileInfo info;
    info.path = path;
    if (path.isEmpty() || !QFileInfo(path).isFile()) return info;
    const QString extension = QFileInfo(path).suffix().toLower();
    info.kind = Kind::OtherExtension;
    info.extension = extension;
    try {
        if (extension == QLatin1String("zip")) {
            info.package = std::make_shared<ModemFwZipContents>(modem_fw_package::inspect_zip(path));
            info.kind = Kind::Package;
        } else if (extension == QLatin1String("cbor") || extension == QLatin1String("bin")) {
            info.image = modem_fw_package::inspect_single_file(path);
            info.kind = Kind::SingleImage;
        }
    } catch (...) {
        // An unpacked package goes with the failed call, so nothing is left behind.
        info.kind = Kind::Unreadable;
        info.failure = std::current_exception();
    }
    return info;
}

ModemFwFileWorker::ModemFwFileWorker(QObject* parent) : WorkerBase(parent) {}

// The queue must outlive the thread that reads it.
ModemFwFileWorker::~ModemFwFileWorker() { stop_thread(); }

void ModemFwFileWorker::inspect_path(const QString& path) {
    _path_queue.push(path);
    poke();
}

WorkerBase::NextStep ModemFwFileWorker::run_step() {
    std::optional<QString> newest;
    while (auto path = _path_queue.try_pop()) newest = std::move(path);
    if (newest) emit file_info(ModemFwFileInfo::inspect(*newest));
    // A request that came during the inspection has poked the loop already.
    return NextStep::WhenPoked;
}
