#pragma once
// The widget through which the user picks one firmware image for the device. Every change of the chosen file is
// inspected by the panel's own file info worker; fw_validated reports whether the file now named is a valid image.

#include "device/device_types.h"
#include "device/operations/firmware_version.h"
#include "support/logging.h"

#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

class FileInfoWorker;
struct ImageFileInfo;
class QSettings;
namespace Ui {
class FirmwareInputPanel;
}

class FirmwareInputPanel : public QWidget {
    Q_OBJECT
public:
    static inline const QString DEFAULT_FIND_FILE_TITLE = QStringLiteral("Open firmware binary");
    static inline const QString DEFAULT_FILE_FILTER = QStringLiteral("Firmware binaries (*.bin);;All Files (*.*)");

    explicit FirmwareInputPanel(QWidget* parent = nullptr);
    ~FirmwareInputPanel() override;

    void setTitle(const QString& title);
    void setChecked(bool checked);
    bool isChecked() const;
    void setCanEditFile(bool can_edit);
    void setLastBrowsedPath(const QString& path) { _last_browsed_path = path; }
    QString lastBrowsedPath() const { return _last_browsed_path; }
    void setFindFileTitle(const QString& title) { _find_file_title = title; }
    void setFileFilter(const QString& filter) { _file_filter = filter; }

    QString versionCurrent() const;
    QString hashCurrent() const;
    void setVersionCurrent(const QString& version);  // a version shows as the file's does ("1.2.3+45")
    void setHashCurrent(const QString& hash);
    QString versionNew() const;
    QString hashNew() const;
    void setVersionNew(const QString& version);
    void setHashNew(const QString& hash);
    // The chosen file's header version with its build number; absent unless the file is a valid image.
    std::optional<FirmwareVersion> imageVersionNew() const { return _image_version_new; }
    QString newFwPath() const;  // the file field's text, unchanged
    void setNewFwPath(const QString& path);

    // Why the file named cannot be used ("No file chosen", the image reader's reason), or empty
    // when it is a valid image. Shown under the file's details while a file is named.
    QString fileProblem() const { return _file_problem; }

    void hideSHAHash();
    void hideVersionNew();
    void set_edit_visible(bool visible);

    // Keys "fw_input_{fw_img_id}_checked" and "fw_input_{fw_img_id}_path": check state first.
    void load_settings(QSettings& settings, UpdateableFw fw_img_id);
    void write_settings(QSettings& settings, UpdateableFw fw_img_id) const;

    void start_workers();  // creates, wires and starts the file info worker (the constructor does)
    void stop_workers();   // shuts it down for good

    Ui::FirmwareInputPanel* ui() const { return _ui.get(); }
    FileInfoWorker* file_info_worker() const { return _file_info_worker; }

signals:
    void fw_validated(bool valid);

private:
    void _browse();
    void _on_toggled(bool checked);
    void _on_text_changed(const QString& text);
    void _on_path_info(const ImageFileInfo& result);
    void _on_worker_finished(FileInfoWorker* worker);
    void _show_file_problem(const QString& problem);

    tw::Logger _logger{QStringLiteral("FirmwareInputPanel")};
    std::unique_ptr<Ui::FirmwareInputPanel> _ui;
    QString _last_browsed_path;
    std::optional<FirmwareVersion> _image_version_new;
    QString _find_file_title = DEFAULT_FIND_FILE_TITLE;
    QString _file_filter = DEFAULT_FILE_FILTER;
    FileInfoWorker* _file_info_worker = nullptr;
    QString _file_problem = QStringLiteral("No file chosen");
};
