#pragma once
// Inspects firmware image files off the GUI thread: each path handed to validate_path() is read
// as an MCUboot image, in request order, and answered on path_info with an ImageFileInfo.

#include "device/operations/firmware_version.h"
#include "device/workers/base_worker.h"
#include "device/workers/safe_queue.h"

#include <QMetaType>
#include <QString>
#include <optional>

// What one path holds: for a readable image with a hash, its version and hash; else why not.
struct ImageFileInfo {
    QString path;                            // as asked
    bool ok = false;                         // false: no file, not an image, no hash
    std::optional<FirmwareVersion> version;  // the header's, with its build number
    QString hash;                            // the SHA-256 TLV, 64 hex digits
    QString reason;                          // when not ok: why, in words for the user
    bool operator==(const ImageFileInfo&) const = default;
};
Q_DECLARE_METATYPE(ImageFileInfo)

class FileInfoWorker : public WorkerBase {
    Q_OBJECT
public:
    explicit FileInfoWorker(QObject* parent = nullptr);
    ~FileInfoWorker() override;

    // Any thread (the panel's GUI thread): queues the path unchanged and wakes the worker.
    void validate_path(const QString& path);

    // The result for one path; reads the file on the calling thread.
    static ImageFileInfo path_info_for(const QString& path);

signals:
    void path_info(const ImageFileInfo& info);

protected:
    NextStep run_step() override;

private:
    SafeQueue<QString> _path_queue;
};
