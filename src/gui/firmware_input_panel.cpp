#include "gui/firmware_input_panel.h"

#include "device/workers/file_info_worker.h"
#include "gui/gui_defaults.h"
#include "gui/plain_text.h"
#include "ui_firmware_input_panel.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>

namespace {

// The key holds the enum's number, so renumbering UpdateableFw would detach settings already saved
// from their image.
QString checked_key(UpdateableFw fw_img_id) {
    return QStringLiteral("fw_input_%1_checked").arg(static_cast<int>(fw_img_id));
}
QString path_key(UpdateableFw fw_img_id) { return QStringLiteral("fw_input_%1_path").arg(static_cast<int>(fw_img_id)); }

const QString NOT_AVAILABLE = QStringLiteral("N/A");

// A title as it reads inside a sentence: "Device Firmware" -> "device firmware"; words in
// capitals ("BLE") stay as they are.
QString in_sentence(const QString& title) {
    QStringList words = title.split(QLatin1Char(' '));
    // A word without letters, such as "2", equals its own upper case and also stays as it is.
    for (QString& word : words)
        if (word != word.toUpper()) word = word.toLower();
    return words.join(QLatin1Char(' '));
}

}  // namespace

FirmwareInputPanel::FirmwareInputPanel(QWidget* parent)
    : QWidget(parent), _ui(std::make_unique<Ui::FirmwareInputPanel>()), _last_browsed_path(QDir::homePath()) {
    _ui->setupUi(this);
    make_labels_plain(this);  // versions, hashes and a file's problem come from the file or the device
    // Connected after setupUi, so values the form sets while being built reach no slot; the last
    // two calls here apply them instead.
    connect(_ui->groupBoxTop, &QGroupBox::toggled, this, &FirmwareInputPanel::_on_toggled);
    connect(_ui->lineEditFwFile, &QLineEdit::textChanged, this, &FirmwareInputPanel::_on_text_changed);
    connect(_ui->btnBrowseFwFile, &QPushButton::clicked, this, &FirmwareInputPanel::_browse);
    set_edit_visible(_ui->groupBoxTop->isChecked());
    start_workers();
}

// Defined here because deleting the form needs the complete Ui type, which the header only
// declares.
FirmwareInputPanel::~FirmwareInputPanel() = default;

void FirmwareInputPanel::setTitle(const QString& title) {
    _ui->groupBoxTop->setTitle(title);
    // Two panels show the same "..." and file field: a screen reader tells them apart by these.
    const QString subject = in_sentence(title);
    QString file = tr("%1 file").arg(subject);
    // Puts back the capital that in_sentence removed: "Device Firmware" gives "Device firmware
    // file". The check guards the index, as a translation may be empty.
    if (!file.isEmpty()) file[0] = file[0].toUpper();
    _ui->lineEditFwFile->setAccessibleName(file);
    _ui->btnBrowseFwFile->setAccessibleName(tr("Browse for %1").arg(subject));
}

void FirmwareInputPanel::setChecked(bool checked) {
    _ui->groupBoxTop->setChecked(checked);  // reports a toggle only when the state changes
    // Needed when the state is unchanged and _on_toggled therefore does not run; otherwise it
    // repeats the same visibility.
    set_edit_visible(checked);
}

bool FirmwareInputPanel::isChecked() const { return _ui->groupBoxTop->isChecked(); }

void FirmwareInputPanel::setCanEditFile(bool can_edit) {
    _ui->lineEditFwFile->setEnabled(can_edit);
    _ui->btnBrowseFwFile->setEnabled(can_edit);
}

QString FirmwareInputPanel::versionCurrent() const { return _ui->labelCurrentFwVersion->text(); }
QString FirmwareInputPanel::hashCurrent() const { return _ui->labelCurrentFwSHA->text(); }
void FirmwareInputPanel::setVersionCurrent(const QString& version) {
    _ui->labelCurrentFwVersion->setText(display_version(version));
}
void FirmwareInputPanel::setHashCurrent(const QString& hash) { _ui->labelCurrentFwSHA->setText(hash); }
QString FirmwareInputPanel::versionNew() const { return _ui->labelNewFwVersion->text(); }
QString FirmwareInputPanel::hashNew() const { return _ui->labelNewFwSHA->text(); }
void FirmwareInputPanel::setVersionNew(const QString& version) { _ui->labelNewFwVersion->setText(version); }
void FirmwareInputPanel::setHashNew(const QString& hash) { _ui->labelNewFwSHA->setText(hash); }
QString FirmwareInputPanel::newFwPath() const { return _ui->lineEditFwFile->text(); }
void FirmwareInputPanel::setNewFwPath(const QString& path) { _ui->lineEditFwFile->setText(path); }

void FirmwareInputPanel::hideSHAHash() {
    _ui->labelNewFwSHA->hide();
    _ui->labelNewFwSHATitle->hide();
    _ui->labelCurrentFwSHA->hide();
    _ui->labelCurrentFwSHATitle->hide();
}

void FirmwareInputPanel::hideVersionNew() {
    _ui->labelNewFwVersion->hide();
    _ui->labelNewFwVersionTitle->hide();
}

void FirmwareInputPanel::set_edit_visible(bool visible) {
    // What the device runs shows whether or not this image is to be updated, and reads as text:
    // an unticked box greys all it holds, and the version is what a technician looks for.
    _ui->groupBoxCurrent->setVisible(true);
    _ui->groupBoxCurrent->setEnabled(true);
    _ui->groupBoxNew->setVisible(visible);
    _ui->labelSkip->setVisible(!visible);
}

void FirmwareInputPanel::load_settings(QSettings& settings, UpdateableFw fw_img_id) {
    // If this toggles the box, the old path is inspected first; once the next line changes the
    // text, that answer is dropped as stale.
    setChecked(settings.value(checked_key(fw_img_id), FW_INPUT_CHECKED).toBool());
    setNewFwPath(settings.value(path_key(fw_img_id), DEFAULT_FW_PATH).toString());
}

void FirmwareInputPanel::write_settings(QSettings& settings, UpdateableFw fw_img_id) const {
    settings.setValue(checked_key(fw_img_id), isChecked());
    settings.setValue(path_key(fw_img_id), newFwPath());
}

void FirmwareInputPanel::start_workers() {
    auto* worker = new FileInfoWorker(this);
    _file_info_worker = worker;
    connect(worker, &FileInfoWorker::path_info, this, &FirmwareInputPanel::_on_path_info);
    // The lambda carries its own worker, so a finish can be told from that of a later one.
    connect(worker, &QThread::finished, this, [this, worker] { _on_worker_finished(worker); });
    worker->start();
    // Gives a verdict on text already in the field, which no textChanged would report after a
    // restart.
    worker->validate_path(newFwPath());
}

void FirmwareInputPanel::stop_workers() {
    if (_file_info_worker) _file_info_worker->shutdown();
}

void FirmwareInputPanel::_on_worker_finished(FileInfoWorker* worker) {
    // Only the current worker is replaced; requests it held unanswered are lost, except the
    // current text, which the new worker inspects.
    if (worker != _file_info_worker) return;
    worker_reboot_check(_logger, worker, [this] { start_workers(); });
}

void FirmwareInputPanel::_browse() {
    const QString start = newFwPath().isEmpty() ? _last_browsed_path : newFwPath();
    const QString path = QFileDialog::getOpenFileName(this, _find_file_title, start, _file_filter);
    // A cancelled dialog returns "", so the remembered folder becomes "" as well.
    _last_browsed_path = path.isEmpty() ? QString() : QFileInfo(path).path();
    // Cancelling keeps the file and its verdict. Picking the same path again changes no text and
    // so starts no inspection.
    if (!path.isEmpty()) setNewFwPath(path);
}

void FirmwareInputPanel::_on_toggled(bool checked) {
    set_edit_visible(checked);
    // Withdraws the earlier verdict until the worker answers the request below.
    emit fw_validated(false);
    if (_file_info_worker) _file_info_worker->validate_path(newFwPath());
}

void FirmwareInputPanel::_on_text_changed(const QString& text) {
    if (_file_info_worker) _file_info_worker->validate_path(text);
}

void FirmwareInputPanel::_on_path_info(const ImageFileInfo& result) {
    // A result for an earlier text of the field is stale.
    if (result.path != newFwPath()) return;
    _image_version_new = result.ok ? result.version : std::nullopt;
    if (result.ok && result.version) {
        setVersionNew(result.version->to_display());
        setHashNew(result.hash);
        _show_file_problem({});
        emit fw_validated(true);
    } else {
        setVersionNew(NOT_AVAILABLE);
        setHashNew(NOT_AVAILABLE);
        QString reason = result.reason;
        if (reason.isEmpty()) reason = QStringLiteral("The file cannot be used");
        _show_file_problem(reason);
        emit fw_validated(false);
    }
}

void FirmwareInputPanel::_show_file_problem(const QString& problem) {
    // Kept even when the label stays hidden: with an empty field, fileProblem() still returns the
    // reason.
    _file_problem = problem;
    // "No file chosen" needs no line of its own: the empty field says it.
    const bool shown = !problem.isEmpty() && !newFwPath().isEmpty();
    _ui->labelFileProblem->setText(shown ? problem : QString());
    _ui->labelFileProblem->setVisible(shown);
}
