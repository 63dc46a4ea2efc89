// ConfigTabController: configuration file export, the file check and programming from a file.
#include "device/config/config_file.h"
#include "gui/common_dialogs.h"
#include "gui/config_tab_controller.h"
#include "support/logging.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>

namespace {

const tw::Logger logger(QStringLiteral("ConfigTab"));

}  // namespace

void ConfigTabController::export_config() {
    const QString path = _choose_save_path(_dialog_parent, QStringLiteral("Export Configuration"),
                                           proposed_export_path(QDate::currentDate()),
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
        display_message(_dialog_parent, QMessageBox::Critical, QStringLiteral("Error"),
                        QStringLiteral("Could not save file: %1").arg(reason));
        return;
    }
    logger.info(QStringLiteral("Configuration exported to %1").arg(path));
    if (!result.unread.isEmpty())
        logger.warning(QStringLiteral("Left out of the export, no value read from the device: %1")
                           .arg(result.unread.join(QStringLiteral(", "))));
    display_message(_dialog_parent, QMessageBox::Information, QStringLiteral("Success"),
                    config_export_message(path, result));
}

QString ConfigTabController::proposed_export_path(const QDate& today) const {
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

void ConfigTabController::browse_conf_file() {
    const QString path = _choose_open_path(_dialog_parent, QStringLiteral("Select Configuration File"), QString(),
                                           QStringLiteral("Config Files (*.conf);;All Files (*)"));
    if (!path.isEmpty()) set_file_path(path);
}

// The check runs when the path changes only: a later connection or refresh does not enable
// programming until the path is typed or chosen again.
void ConfigTabController::set_file_path(const QString& text) {
    if (_model.file_path == text) return;
    _model.file_path = text;
    _update_program_enabled();
    emit controls_changed();
}

void ConfigTabController::_update_program_enabled() {
    const QString path = _model.file_path.trimmed();
    const QFileInfo info(path);
    _model.program_enabled = !path.isEmpty() && info.isFile() &&
                             path.endsWith(QStringLiteral(".conf"), Qt::CaseInsensitive) && _device &&
                             _device->device_connected() && !_config_fields.isEmpty();
}

QCoro::Task<> ConfigTabController::program_from_file() {
    const QString path = _model.file_path.trimmed();
    const std::shared_ptr<ConfigDevice> device = _device;
    if (!device || !device->device_connected()) {
        display_message(_dialog_parent, QMessageBox::Warning, QStringLiteral("Connection Error"),
                        QStringLiteral("Device is not connected."));
        co_return;
    }
    // The whole file is read and checked before anything is sent, so the technician sees what
    // will change first.
    QString unreadable;
    const std::optional<QStringList> lines = _read_conf_file_lines(path, unreadable);
    if (!lines) {
        emit import_started(path);
        emit error_message(unreadable);
        emit import_ended(0, 0, QStringLiteral("the file cannot be read"));
        co_return;
    }
    const QList<PlannedLine> plan = _plan_lines(*lines);
    if (!_confirm_plan(path, plan)) {
        logger.info(QStringLiteral("Programming %1 cancelled before anything was sent").arg(path));
        co_return;
    }

    int success_count = 0;
    int fail_count = 0;
    QStringList details;
    emit config_progress(QStringLiteral("Programming configuration file"));
    emit import_started(path);
    const int line_count = int(lines->size());
    emit program_file_progress(0, line_count, 0);
    int next = 0;  // the planned line of the line being handled
    for (int k = 1; k <= line_count; ++k) {
        emit program_file_progress(0, line_count, k);
        if (!parse_config_line(lines->at(k - 1))) continue;
        const PlannedLine line = plan.at(next++);
        // (No co_await inside a conditional expression: GCC 12 destroys its temporaries too
        // early there.)
        QString detail = line.refusal;
        if (detail.isEmpty()) detail = co_await _program_line(device, line);
        else if (const qsizetype index = line.index >= 0 ? _field_index(line.key) : -1; index >= 0)
            _flash_row(_config_fields.at(index).table_index, RowFlash::Failed);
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
    const QString summary = config_program_summary(success_count, fail_count, details);
    if (success_count == 0) emit warning_message(summary);
    else emit info_message(summary);
}

std::optional<QStringList> ConfigTabController::_read_conf_file_lines(const QString& path, QString& problem) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("Programming failed %1").arg(file.errorString());
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    // A byte-order mark is kept: it belongs to the first key, which then matches no setting.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        problem = QStringLiteral("Programming failed %1 is not valid UTF-8 text").arg(path);
        return std::nullopt;
    }
    return split_config_lines(text);
}

qsizetype ConfigTabController::_field_index(const QString& name) const {
    for (qsizetype i = 0; i < _config_fields.size(); ++i)
        if (_config_fields.at(i).name == name) return i;
    return -1;
}

// Each line that is not skipped, with what will be sent or why it cannot be. Rows of refused
// settings flash when the run reaches them, not now.
QList<ConfigTabController::PlannedLine> ConfigTabController::_plan_lines(const QStringList& lines) const {
    QList<PlannedLine> plan;
    for (const QString& text : lines) {
        const auto entry = parse_config_line(text);
        if (!entry) continue;
        PlannedLine line;
        line.key = entry->key;
        line.value = entry->value;
        line.index = _field_index(entry->key);
        if (!entry->problem.isEmpty()) {
            line.refusal = QStringLiteral("%1: %2").arg(entry->key, entry->problem);  // a value cut off by a line break
            line.index = -1;
        } else if (line.index < 0) {
            line.refusal = QStringLiteral("%1: Unknown setting").arg(entry->key);
        } else {
            const ConfigField& field = _config_fields.at(line.index);
            line.to_send = entry->value;
            if (field.enumeration) {
                const ConfigEnumMember* member = field.enumeration->find_by_name(entry->value);
                if (member) {
                    line.to_send = QString::number(member->value);
                } else {
                    line.refusal = QStringLiteral("%1: Invalid enum name '%2' (valid names: %3)")
                                       .arg(entry->key, entry->value, field.allowed_values());
                }
            }
            if (line.refusal.isEmpty() && !field.validate(line.to_send)) {
                const QString allowed = field.allowed_values();
                line.refusal =
                    allowed.isEmpty()
                        ? QStringLiteral("%1: Invalid value '%2'").arg(entry->key, entry->value)
                        : QStringLiteral("%1: Invalid value '%2' (allowed: %3)").arg(entry->key, entry->value, allowed);
            }
        }
        plan << line;
    }
    return plan;
}

bool ConfigTabController::_confirm_plan(const QString& path, const QList<PlannedLine>& plan) {
    QStringList changes;
    QStringList refused;
    for (const PlannedLine& line : plan) {
        if (!line.refusal.isEmpty()) {
            refused << line.refusal;
            continue;
        }
        const ConfigField& field = _config_fields.at(line.index);
        const QString now = field.value_read ? field.value : QStringLiteral("(not read)");
        changes << (now == line.value ? QStringLiteral("%1: %2 (no change)").arg(field.ui_name, now)
                                      : QStringLiteral("%1: %2 -> %3").arg(field.ui_name, now, line.value));
    }
    // Nothing would be sent: the run only reports why, no question needed.
    if (changes.isEmpty()) return true;
    QString question =
        changes.size() == 1
            ? QStringLiteral("Program 1 setting from %1?").arg(QFileInfo(path).fileName())
            : QStringLiteral("Program %1 settings from %2?").arg(changes.size()).arg(QFileInfo(path).fileName());
    BoxCause cause{.informative = QStringLiteral("Setting: now -> from the file\n") + changes.join(QLatin1Char('\n')),
                   .details = {}};
    if (!refused.isEmpty()) {
        cause.informative +=
            QStringLiteral("\n\n%1 line(s) of the file will be refused; see the details.").arg(refused.size());
        cause.details = refused.join(QLatin1Char('\n'));
    }
    return display_ok_cancel_with_cause(_dialog_parent, question, cause, QStringLiteral("Program Configuration"));
}

QCoro::Task<QString> ConfigTabController::_program_line(std::shared_ptr<ConfigDevice> device, PlannedLine line) {
    // The list may have changed while earlier lines were waiting: find the setting again.
    const qsizetype index = _field_index(line.key);
    if (index < 0) co_return QStringLiteral("%1: Unknown setting").arg(line.key);
    const WriteOutcome outcome = co_await _write_and_read_back(device, index, line.to_send, line.value);
    if (!outcome.read_back)
        co_return QStringLiteral("%1: Command failed (%2)")
            .arg(line.key, outcome.failure.value_or(ConfigFailure{}).text);
    if (*outcome.read_back != line.value)
        co_return QStringLiteral("%1: Verification failed (Read '%2')").arg(line.key, *outcome.read_back);
    co_return QString();
}
