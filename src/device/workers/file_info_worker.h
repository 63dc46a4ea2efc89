#pragma once
// Inspects firmware image files off the GUI thread: each path handed to validate_path() is read
// as an MCUboot image, in request order, and answered on path_info with a one-line JSON text:
//   {"path": "...", "status": "OK", "version": "1.2.3", "hash": "<64 hex digits>"}
//   {"path": "...", "status": "ERROR", "reason": "Not a valid MCUboot image: bad image magic 0x..."}

#include "device/safe_queue.h"
#include "device/workers/base_worker.h"

#include <QString>

class FileInfoWorker : public WorkerBase {
    Q_OBJECT
public:
    explicit FileInfoWorker(QObject* parent = nullptr);
    ~FileInfoWorker() override;

    // Any thread (the panel's GUI thread): queues the path unchanged and wakes the worker.
    void validate_path(const QString& path);

    // The result text for one path; reads the file on the calling thread.
    static QString path_info_for(const QString& path);

signals:
    void path_info(const QString& text);

protected:
    NextStep run_step() override;

private:
    SafeQueue<QString> _path_queue;
};
