#pragma once
// The window's side of the update history: each writing operation (firmware, modem firmware,
// network info, configuration import) is begun where the window hands it to the device
// manager and ended where its end report arrives. One operation runs at a time, as in the
// window. A history that cannot be written never stops an operation: it becomes warning().

#include "history/history_recorder.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class WindowHistory : public QObject {
    Q_OBJECT
public:
    using Versions = std::function<QString()>;   // the versions the window shows now
    using OtherVersion = std::function<bool()>;  // true: the tracker runs another version than the file's

    explicit WindowHistory(const history::Settings& settings, QObject* parent = nullptr);
    ~WindowHistory() override;

    history::RecorderThread& recorder() { return *_recorder; }

    // `plan`: what is written, from which file, on which tracker. `other_version` is asked when the
    // operation succeeds; absent, a success is plain.
    void begin(history::Record plan, Versions versions, OtherVersion other_version = {});
    // The running operation ended (nothing happens when none runs).
    void succeeded();
    void failed(const QString& cause);
    void stopped(const QString& cause);
    bool running() const { return _running.has_value(); }

    // The plan of a firmware update of the files given (the device firmware's first).
    struct ImageFile {
        history::Written what;
        QString path;
        QString version;  // as the file gives it
        QString hash;
    };
    static history::Record firmware_plan(const QList<ImageFile>& images);
    static history::Record file_plan(history::Written what, const QString& path, const QString& expected_version = {});

signals:
    void warning(const QString& text);

private:
    struct Running {
        QUuid id;
        Versions versions;
        OtherVersion other_version;
    };
    void _end(history::Result result, const QString& cause);

    std::unique_ptr<history::RecorderThread> _recorder;
    std::optional<Running> _running;
    QTimer* _resend = nullptr;  // with a server: the outbox is sent on while the window stays idle
    static constexpr int RESEND_INTERVAL_MS = 60000;
};
