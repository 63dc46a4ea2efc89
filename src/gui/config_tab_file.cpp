// ConfigTab: configuration file export, the file check and programming from a file.
#include "device/config/config_file.h"
#include "gui/config_tab.h"

#include "gui/common_dialogs.h"
#include "support/logging.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>

namespace {

const tw::Logger logger(QStringLiteral("ConfigTab"));

}  // namespace

void ConfigTab::export_config() {
    const QString path =
        _choose_save_path(this, QStringLiteral("Export Configuration"), proposed_export_path(QDate::currentDate()),
                          QStringLiteral("Config Files(*.conf);;All Files (*)"));
    if (path.isEmpty()) return;
    _last_export_folder = QFileInfo(path).absolutePath();
    const ConfigExport result = config_export(_config_fields);
    const QByteArray& text = result.text;
    // Written beside the target and renamed over it at the end, so a failed export never
    // leaves a truncated file in place of a good one.
    QSaveFile file(path);
    const bool written =
        file.open(QIODevice::WriteOnly | QIODevice::Text) && file.write(text) == text.size() && file.commit();
    if (!written) {
        const QString reason = file.errorString();
        file.cancelWriting();
        logger.error(QStringLiteral("Could not save file %1: %2").arg(path, reason));
        display_message(this, QMessageBox::Critical, QStringLiteral("Error"),
                        QStringLiteral("Could not save file: %1").arg(reason));
        return;
    }
    logger.info(QStringLiteral("Configuration exported to %1").arg(path));
    if (!result.unread.isEmpty())
        logger.warning(QStringLiteral("Left out of the export, no value read from the device: %1")
                           .arg(result.unread.join(QStringLiteral(", "))));
    display_message(this, QMessageBox::Information, QStringLiteral("Success"), config_export_message(path, result));
}

QString ConfigTab::proposed_export_path(const QDate& today) const {
    // One file per tracker and day; characters a file name cannot carry are left out.
    QString serial = _device_serial_number;
    serial.remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]")));
    const QString name =
        serial.isEmpty()
            ? QStringLiteral("trailwren-%1.conf").arg(today.toString(QStringLiteral("yyyyMMdd")))
            : QStringLiteral("trailwren-%1-%2.conf").arg(serial, today.toString(QStringLiteral("yyyyMMdd")));
    const QString folder = _last_export_folder.isEmpty()
                               ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                               : _last_export_folder;
    return QDir(folder).filePath(name);
}

void ConfigTab::browse_conf_file() {
    const QString path = _choose_open_path(this, QStringLiteral("Select Configuration File"), QString(),
                                           QStringLiteral("Config Files (*.conf);;All Files (*)"));
    if (!path.isEmpty()) conf_file_line_edit->setText(path);
}

void ConfigTab::_validate_conf_file(const QString& text) {
    const QString path = text.trimmed();
    const QFileInfo info(path);
    const bool ready = !path.isEmpty() && info.isFile() &&
                       path.endsWith(QStringLiteral(".conf"), Qt::CaseInsensitive) && _device &&
                       _device->device_connected() && !_config_fields.isEmpty();
    btn_program_conf->setEnabled(ready);
    btn_program_conf->setDefault(ready);
}

QCoro::Task<> ConfigTab::program_from_file() {
    const QString path = conf_file_line_edit->text().trimmed();
    const std::shared_ptr<ConfigDevice> device = _device;
    if (!device || !device->device_connected()) {
        display_message(this, QMessageBox::Warning, QStringLiteral("Connection Error"),
                        QStringLiteral("Device is not connected."));
        co_return;
    }
    int success_count = 0;
    int fail_count = 0;
    QStringList details;
    emit config_progress(QStringLiteral("Programming configuration file"));
    emit import_started(path);

    const std::optional<QStringList> lines = _read_conf_file_lines(path);
    if (!lines) {
        emit import_ended(0, 0, QStringLiteral("the file cannot be read"));
        co_return;
    }
    const int line_count = int(lines->size());
    emit program_file_progress(0, line_count, 0);

    for (int k = 1; k <= line_count; ++k) {
        emit program_file_progress(0, line_count, k);
        const auto entry = parse_config_line(lines->at(k - 1));
        if (!entry) continue;
        // A value cut off by a line break is never sent. (No co_await inside a conditional
        // expression: GCC 12 destroys its temporaries too early there.)
        QString detail;
        if (!entry->problem.isEmpty()) detail = QStringLiteral("%1: %2").arg(entry->key, entry->problem);
        else detail = co_await _program_entry(device, entry->key, entry->value);
        if (detail.isEmpty()) {
            ++success_count;
        } else {
            ++fail_count;
            details << detail;
        }
    }
    logger.info(QStringLiteral("Programmed %1: %2 succeeded, %3 failed")
                    .arg(path, QString::number(success_count), QString::number(fail_count)));
    emit import_ended(success_count, fail_count, details.join(QStringLiteral("; ")));
    emit info_message(config_program_summary(success_count, fail_count, details));
}

std::optional<QStringList> ConfigTab::_read_conf_file_lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        emit error_message(QStringLiteral("Programming failed %1").arg(file.errorString()));
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    // A byte-order mark is kept: it belongs to the first key, which then matches no setting.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        emit error_message(QStringLiteral("Programming failed %1 is not valid UTF-8 text").arg(path));
        return std::nullopt;
    }
    return split_config_lines(text);
}

QCoro::Task<QString> ConfigTab::_program_entry(std::shared_ptr<ConfigDevice> device, QString key, QString target_val) {
    qsizetype index = -1;
    for (qsizetype i = 0; i < _config_fields.size() && index < 0; ++i)
        if (_config_fields.at(i).name == key) index = i;
    if (index < 0) co_return QStringLiteral("%1: Unknown setting").arg(key);
    const ConfigField field = _config_fields.at(index);
    const int row = field.table_index;

    QString to_send = target_val;
    if (field.enumeration) {
        const ConfigEnumMember* member = field.enumeration->find_by_name(target_val);
        if (!member) {
            _flash_row(row, FlashColor::FAILED);
            co_return QStringLiteral("%1: Invalid enum name '%2'").arg(key, target_val);
        }
        to_send = QString::number(member->value);
    }
    if (!field.validate(to_send)) {
        _flash_row(row, FlashColor::FAILED);
        co_return QStringLiteral("%1: Invalid value '%2'").arg(key, target_val);
    }

    const WriteOutcome outcome = co_await _write_and_read_back(device, index, to_send, target_val);
    if (!outcome.read_back) co_return QStringLiteral("%1: Command failed (%2)").arg(key, outcome.failure);
    if (*outcome.read_back != target_val)
        co_return QStringLiteral("%1: Verification failed (Read '%2')").arg(key, *outcome.read_back);
    co_return QString();
}
