#pragma once
// Inspects the modem firmware file named in the window off the GUI thread: a release package
// (.zip) is unpacked and its images listed, a single image (.cbor, .bin) is recognised by its
// name. Only the newest request counts: requests that queued up behind it are skipped, since
// the window would drop their results anyway.

#include "device/files/modem_fw_package.h"
#include "device/workers/base_worker.h"
#include "device/workers/safe_queue.h"

#include <QMetaType>
#include <QString>
#include <exception>
#include <memory>
#include <optional>

// What one modem firmware file turned out to be.
struct ModemFwFileInfo {
    enum class Kind {
        NotAFile,        // empty, missing, or not a regular file
        OtherExtension,  // neither .zip nor .cbor nor .bin
        Package,         // a package, unpacked
        SingleImage,     // a .cbor or .bin (recognised or not)
        Unreadable,      // inspecting failed
    };

    QString path;  // as requested
    Kind kind = Kind::NotAFile;
    QString extension;  // lower case, without the dot
    // Package: the images and the directory they were unpacked into. Shared so the result can be
    // copied through a queued signal; whoever takes the directory moves it out, and a result
    // nobody takes removes the directory when its last copy goes.
    std::shared_ptr<ModemFwZipContents> package;
    std::optional<ModemFwCandidate> image;  // SingleImage: absent when the name is not an image's
    std::exception_ptr failure;             // Unreadable

    // Reads the file on the calling thread.
    static ModemFwFileInfo inspect(const QString& path);
};
Q_DECLARE_METATYPE(ModemFwFileInfo)

class ModemFwFileWorker : public WorkerBase {
    Q_OBJECT
public:
    explicit ModemFwFileWorker(QObject* parent = nullptr);
    ~ModemFwFileWorker() override;

    // Any thread: queues the path and wakes the worker.
    void inspect_path(const QString& path);

signals:
    void file_info(const ModemFwFileInfo& info);

protected:
    NextStep run_step() override;

private:
    SafeQueue<QString> _path_queue;
};
