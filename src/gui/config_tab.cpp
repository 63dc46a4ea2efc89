// ConfigTab: layout, refresh, the table and its rows, Set, flashing and clearing.
// The configuration file members are in config_tab_file.cpp.
#include "gui/config_tab.h"

#include "gui/config_tab_accessible.h"

#include "gui/common_dialogs.h"
#include "gui/plain_text.h"
#include "support/logging.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const tw::Logger logger(QStringLiteral("ConfigTab"));

// Item data of a flashed cell: which flash owns it, and the background to put back.
constexpr int FLASH_TOKEN_ROLE = Qt::UserRole + 1;
constexpr int FLASH_ORIGINAL_BACKGROUND_ROLE = Qt::UserRole + 2;

constexpr int ROW_HEIGHT = 40;

QString open_dialog(QWidget* parent, const QString& title, const QString& start, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, title, start, filter);
}

QString save_dialog(QWidget* parent, const QString& title, const QString& proposed, const QString& filter) {
    return QFileDialog::getSaveFileName(parent, title, proposed, filter);
}

}  // namespace

ConfigTab::ConfigTab(QWidget* parent)
    : QWidget(parent), _choose_save_path(save_dialog), _choose_open_path(open_dialog) {
    _build_layout();
    use_plain_tooltips();  // a setting's tooltip quotes the device
}

ConfigTab::~ConfigTab() = default;

void ConfigTab::_build_layout() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(8);

    top_group = new QGroupBox(QStringLiteral("Configuration File"), this);
    auto* top_layout = new QVBoxLayout(top_group);
    auto* file_row = new QHBoxLayout;
    conf_file_line_edit = new QLineEdit(top_group);
    conf_file_line_edit->setPlaceholderText(QStringLiteral("Select config file (.conf)..."));
    conf_file_line_edit->setAccessibleName(tr("Configuration file"));
    btn_conf_file_search = new QPushButton(QStringLiteral("..."), top_group);
    btn_conf_file_search->setAccessibleName(tr("Browse for configuration file"));
    file_row->addWidget(conf_file_line_edit);
    file_row->addWidget(btn_conf_file_search);
    top_layout->addLayout(file_row);
    btn_program_conf = new QPushButton(QStringLiteral("Program Configuration"), top_group);
    btn_program_conf->setFixedWidth(180);
    btn_program_conf->setEnabled(false);
    btn_program_conf->setAccessibleName(tr("Program configuration from the file"));
    top_layout->addWidget(btn_program_conf, 0, Qt::AlignHCenter);
    layout->addWidget(top_group, 0);

    table_group = new QGroupBox(QStringLiteral("Configuration Variables"), this);
    auto* table_layout = new QVBoxLayout(table_group);
    table = new QTableWidget(0, 4, table_group);
    use_config_table_accessibility(table);  // the rows' editors and buttons, for screen readers
    table->setHorizontalHeaderLabels({QStringLiteral("Setting"), QStringLiteral("Current Value"),
                                      QStringLiteral("New Value"), QStringLiteral("Action")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setAccessibleName(tr("Configuration settings"));
    table_layout->addWidget(table, 1);
    button_layout = new QHBoxLayout;
    button_layout->addStretch();
    btn_export = new QPushButton(QStringLiteral("Export"), table_group);
    btn_export->setEnabled(false);
    btn_export->setDefault(true);
    btn_export->setAccessibleName(tr("Export configuration"));
    btn_refresh = new QPushButton(QStringLiteral("Refresh"), table_group);
    btn_refresh->setDefault(true);
    btn_refresh->setAccessibleName(tr("Refresh configuration"));
    button_layout->addWidget(btn_export);
    button_layout->addWidget(btn_refresh);
    table_layout->addLayout(button_layout);
    layout->addWidget(table_group, 1);

    connect(conf_file_line_edit, &QLineEdit::textChanged, this, &ConfigTab::_validate_conf_file);
    connect(btn_conf_file_search, &QPushButton::clicked, this, &ConfigTab::browse_conf_file);
    connect(btn_program_conf, &QPushButton::clicked, this, [this] { program_from_file(); });
    connect(btn_export, &QPushButton::clicked, this, &ConfigTab::export_config);
    connect(btn_refresh, &QPushButton::clicked, this, [this] { refresh_config(); });
}

void ConfigTab::set_config_device(std::shared_ptr<ConfigDevice> device) { _device = std::move(device); }

void ConfigTab::set_file_choosers(FileChooser save, FileChooser open) {
    _choose_save_path = std::move(save);
    _choose_open_path = std::move(open);
}

// ---- Device reads ------------------------------------------------------------------------------

QCoro::Task<ConfigDefinitions> ConfigTab::_populate_config_definitions() {
    co_return co_await read_config_definitions(this, _device);
}

QCoro::Task<QList<ConfigField>> ConfigTab::_get_config_ids_and_names() {
    co_return co_await read_config_ids_and_names(this, _device);
}

QCoro::Task<QString> ConfigTab::_get_config_value(QString name) {
    co_return co_await read_config_value(this, _device, std::move(name));
}

// ---- Refresh -----------------------------------------------------------------------------------

QCoro::Task<> ConfigTab::refresh_config() {
    const std::shared_ptr<ConfigDevice> device = _device;
    if (!device) {
        logger.error(QStringLiteral("device_mgr_worker not set"));
        _clear_table_and_data();
        co_return;
    }
    if (!device->device_connected()) {
        _clear_table_and_data();
        emit info_message(QStringLiteral("Device not connected. Please connect to a device first"));
        co_return;
    }
    if (!device->configuration_enabled()) {
        _clear_table_and_data();
        emit info_message(
            QStringLiteral("The current firmware version does not support configuration. Update the "
                           "device firmware, then try again."));
        co_return;
    }
    emit config_progress(QStringLiteral("Reading configuration"));

    std::optional<ConfigDefinitions> definitions;
    QString definitions_failure;
    try {
        definitions = co_await _populate_config_definitions();
    } catch (const std::exception& e) {
        logger.exception(QStringLiteral("Failed to populate config definitions"), e);
        definitions_failure = QStringLiteral("Failed to populate config definitions: ") + QString::fromUtf8(e.what());
    }
    if (!definitions) {
        // The rows on screen may no longer match the device; nothing half-read is kept.
        _clear_table_and_data();
        emit error_with_cause(QStringLiteral("Something went wrong, please try again"), definitions_failure);
        co_return;
    }
    _config_fields = std::move(definitions->fields);
    _known_types = std::move(definitions->known_types);
    _populate_table();

    const quint64 generation = _table_generation;
    const auto table_changed = [this, generation] {
        if (generation == _table_generation) return false;
        logger.info(QStringLiteral("Configuration table changed during the read; stopping it"));
        return true;
    };
    QStringList unavailable;
    QStringList failed_names, failures;
    int attempted = 0;
    for (int row = 0; row < _config_fields.size(); ++row) {
        const ConfigField field = _config_fields.at(row);  // a copy: the list may change while waiting
        if (field.error) {
            logger.warning(QStringLiteral("Skipping value read for %1: %2").arg(field.ui_name, *field.error));
            auto* item = new QTableWidgetItem(QStringLiteral("Unavailable"));
            item->setForeground(QColor(QStringLiteral("red")));
            item->setToolTip(*field.error);
            table->setItem(row, 1, item);
            unavailable << field.ui_name;
            continue;
        }
        std::optional<QString> value;
        QString failure;
        ++attempted;
        try {
            value = (co_await _get_config_value(field.name)).trimmed();
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (table_changed()) co_return;
        if (value) {
            _config_fields[row].value = *value;
            _config_fields[row].value_read = true;
            _set_current_value(row, *value);
            emit config_value_read(field.ui_name, *value);
        } else {
            logger.error(QStringLiteral("Failed to read config value %1: %2").arg(field.ui_name, failure));
            _set_current_value(row, QStringLiteral("Error"));
            failed_names << field.ui_name;
            failures << QStringLiteral("%1: %2").arg(field.ui_name, failure);
        }
        if (table_changed()) co_return;
    }
    if (!unavailable.isEmpty()) {
        emit info_message(QStringLiteral("Some configuration items are unavailable due to missing firmware type "
                                         "definitions and have been skipped: ") +
                          unavailable.join(QStringLiteral(", ")));
        if (table_changed()) co_return;
    }
    _finish_table_layout();
    // One report for the whole read: a box per failed setting would be one box per row.
    if (failed_names.isEmpty()) emit config_complete(QStringLiteral("Completed reading current configuration"));
    else emit config_read_incomplete(attempted - int(failed_names.size()), attempted, failed_names, failures);
    btn_export->setEnabled(true);
}

void ConfigTab::on_device_disconnected() {
    logger.info(QStringLiteral("Handling device disconnect in Config Tab"));
    _clear_table_and_data();
}

// ---- Table -------------------------------------------------------------------------------------

void ConfigTab::_populate_table() {
    ++_table_generation;
    _row_controls.clear();
    table->setRowCount(0);
    table->setRowCount(int(_config_fields.size()));
    for (int row = 0; row < _config_fields.size(); ++row) {
        ConfigField& field = _config_fields[row];
        field.table_index = row;
        table->setItem(row, 0, new QTableWidgetItem(field.ui_name));
        table->setItem(row, 1, new QTableWidgetItem());
        _create_widget_for_config_field(row, field);
    }
    _chain_row_controls();
    table->resizeColumnsToContents();
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    for (int row = 0; row < table->rowCount(); ++row) table->setRowHeight(row, ROW_HEIGHT);
    table->verticalHeader()->hide();
    table->setShowGrid(false);
    table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // No empty space below the last row.
    int height = table->horizontalHeader()->sizeHint().height() + 2 * table->frameWidth();
    for (int row = 0; row < table->rowCount(); ++row) height += table->rowHeight(row);
    table->setMaximumHeight(height);
}

void ConfigTab::_finish_table_layout() {
    table->resizeColumnsToContents();
    for (int column = 0; column < table->columnCount(); ++column)
        table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Stretch);
}

void ConfigTab::_create_widget_for_config_field(int row, const ConfigField& field) {
    auto* button = new QPushButton(QStringLiteral("Set"));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(button, &QPushButton::clicked, this, [this, row] { _set_config_definitions(row); });
    QWidget* editor = nullptr;
    if (field.error) {
        auto* line_edit = new QLineEdit;
        line_edit->setPlaceholderText(QStringLiteral("Unavailable"));
        line_edit->setEnabled(false);
        line_edit->setToolTip(*field.error);
        button->setEnabled(false);
        button->setToolTip(*field.error);
        editor = line_edit;
    } else if (field.enumeration) {
        auto* combo = new QComboBox;
        combo->addItem(QStringLiteral("Choose one"), QString());
        for (const ConfigEnumMember& member : field.enumeration->members()) combo->addItem(member.name, member.value);
        editor = combo;
    } else {
        auto* line_edit = new QLineEdit;
        // Enter sets the row, as its button does.
        connect(line_edit, &QLineEdit::returnPressed, button, &QPushButton::click);
        editor = line_edit;
    }
    // Each row's editor and button, heard alone, must say which setting they are for.
    editor->setAccessibleName(tr("New value for %1").arg(field.ui_name));
    // On Linux a combo box is announced by its current text ("Choose one"): the description
    // says the setting there.
    if (field.enumeration && !field.error) editor->setAccessibleDescription(editor->accessibleName());
    button->setAccessibleName(tr("Set %1").arg(field.ui_name));
    table->setCellWidget(row, 2, editor);
    table->setCellWidget(row, 3, button);
    _row_controls.append({editor, button});
}

// Cell widgets join the focus chain where they were made, after the buttons below the table:
// Tab goes through the rows in order, then to Export and Refresh.
void ConfigTab::_chain_row_controls() {
    QWidget* previous = table;
    for (const RowControls& controls : std::as_const(_row_controls)) {
        QWidget::setTabOrder(previous, controls.editor);
        QWidget::setTabOrder(controls.editor, controls.button);
        previous = controls.button;
    }
    QWidget::setTabOrder(previous, btn_export);
    QWidget::setTabOrder(btn_export, btn_refresh);
}

QString ConfigTab::_get_new_value(int row) const {
    if (row < 0 || row >= _row_controls.size()) return {};
    QWidget* editor = _row_controls.at(row).editor;
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
        const QVariant data = combo->currentData();
        if (data.typeId() == QMetaType::QString) return data.toString();  // "Choose one"
        return QString::number(data.toLongLong());
    }
    if (auto* line_edit = qobject_cast<QLineEdit*>(editor)) return line_edit->text().trimmed();
    return {};
}

void ConfigTab::_clear_selection(int row) {
    if (row < 0 || row >= _row_controls.size()) return;
    QWidget* editor = _row_controls.at(row).editor;
    if (auto* combo = qobject_cast<QComboBox*>(editor)) combo->setCurrentIndex(0);
    else if (auto* line_edit = qobject_cast<QLineEdit*>(editor)) line_edit->clear();
}

void ConfigTab::_enable_selection(int row, bool enabled) {
    if (row < 0 || row >= _row_controls.size()) return;
    _row_controls.at(row).editor->setEnabled(enabled);
    _row_controls.at(row).button->setEnabled(enabled);
}

void ConfigTab::_set_current_value(int row, const QString& text) { table->setItem(row, 1, new QTableWidgetItem(text)); }

void ConfigTab::_flash_row(int row, const QString& color) {
    QTableWidgetItem* item = table->item(row, 1);
    if (!item) return;
    // A flash over a running one keeps the background from before the first.
    if (item->data(FLASH_TOKEN_ROLE).toULongLong() == 0)
        item->setData(FLASH_ORIGINAL_BACKGROUND_ROLE, QVariant::fromValue(item->background()));
    const quint64 token = ++_next_flash_token;
    item->setData(FLASH_TOKEN_ROLE, token);
    item->setBackground(QColor(color));
    QTimer::singleShot(FLASH_TIME_MS, this, [this, row, token] {
        // Only the same item, flashed last by this flash: the table may have been rebuilt,
        // cleared, or the cell given a new item meanwhile.
        QTableWidgetItem* current = table->item(row, 1);
        if (!current || current->data(FLASH_TOKEN_ROLE).toULongLong() != token) return;
        current->setBackground(current->data(FLASH_ORIGINAL_BACKGROUND_ROLE).value<QBrush>());
        current->setData(FLASH_TOKEN_ROLE, quint64(0));
    });
}

void ConfigTab::_clear_table_and_data() {
    ++_table_generation;
    _config_fields.clear();
    _row_controls.clear();
    _known_types.reset();
    table->setRowCount(0);
    conf_file_line_edit->clear();
    btn_program_conf->setEnabled(false);
    btn_program_conf->setDefault(false);
    btn_export->setEnabled(false);
}

// ---- Set one value -----------------------------------------------------------------------------

QCoro::Task<> ConfigTab::_set_config_definitions(int row) {
    const std::shared_ptr<ConfigDevice> device = _device;
    if (!device) {
        logger.error(QStringLiteral("device_mgr_worker not set"));
        co_return;
    }
    if (!device->device_connected()) {
        display_message(this, QMessageBox::Warning, QStringLiteral("Device not ready"),
                        QStringLiteral("Connect to a device first"));
        co_return;
    }
    qsizetype index = -1;
    for (qsizetype i = 0; i < _config_fields.size(); ++i)
        if (_config_fields.at(i).table_index == row && row < _row_controls.size()) index = i;
    if (index < 0) {
        logger.error(QStringLiteral("Unknown configuration in row %1").arg(row));
        co_return;
    }
    const ConfigField field = _config_fields.at(index);
    const QString new_value = _get_new_value(row);
    if (new_value.isEmpty()) {
        emit config_failed(field.ui_name, QStringLiteral("Empty value"));
        co_return;
    }
    if (!field.validate(new_value)) {
        emit config_failed(field.ui_name, QStringLiteral("Invalid value for type %1").arg(field.type));
        co_return;
    }
    const quint64 generation = _table_generation;
    _enable_selection(row, false);
    emit config_progress(QStringLiteral("Updating config: %1").arg(field.ui_name));

    // After a disconnect or another refresh the row shows something else: report only.
    const WriteOutcome outcome = co_await _write_and_read_back(device, index, new_value, std::nullopt);
    if (outcome.read_back) {
        emit config_updated(field.ui_name, *outcome.read_back);
    } else {
        logger.error(QStringLiteral("Failed to set config value %1: %2").arg(field.ui_name, outcome.failure));
        emit config_failed(field.ui_name, QStringLiteral("Failed to set value, please try again"));
    }
    if (generation == _table_generation) {
        _clear_selection(row);
        _enable_selection(row, true);
    }
}

QCoro::Task<ConfigTab::WriteOutcome> ConfigTab::_write_and_read_back(std::shared_ptr<ConfigDevice> device,
                                                                     qsizetype index, QString value,
                                                                     std::optional<QString> expected) {
    const ConfigField field = _config_fields.at(index);
    const quint64 generation = _table_generation;
    WriteOutcome outcome;
    try {
        co_await write_config_value(this, device, field.name, value);
        outcome.read_back = (co_await read_config_value(this, device, field.name)).trimmed();
    } catch (const std::exception& e) {
        outcome.failure = QString::fromUtf8(e.what());
    }
    // Rows flash and take values only while they still show this setting.
    if (generation != _table_generation) co_return outcome;
    // Without a read-back the device may hold the old value or the new one: neither was read.
    _config_fields[index].value_read = outcome.read_back.has_value();
    if (outcome.read_back) {
        _config_fields[index].value = *outcome.read_back;
        _set_current_value(field.table_index, *outcome.read_back);
    }
    const bool verified = outcome.read_back && (!expected || *outcome.read_back == *expected);
    _flash_row(field.table_index, verified ? FlashColor::SUCCESS : FlashColor::FAILED);
    co_return outcome;
}
