/*
 * Shows the configuration as a table with an editor and a button in each row, below a file to
 * program from. What the user types, picks or clicks goes to the controller, whose signals make
 * the tab read the model again: a new row list rebuilds the table, a changed row updates its own
 * widgets. Rows are known by number, so the table, the model's rows and _row_controls must keep
 * the same order. Text and choices written from the model have their signals blocked, or they
 * would come back to the controller as the user's input.
 */
#include "gui/config_tab.h"

#include "gui/config_tab_accessible.h"
#include "gui/plain_text.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

constexpr int ROW_HEIGHT = 40;

// RowFlash::None gives an empty brush, which takes an earlier flash colour off the cell again.
QBrush flash_brush(RowFlash flash) {
    switch (flash) {
        case RowFlash::Success:
            return QColor(ConfigTab::FlashColor::SUCCESS);
        case RowFlash::Failed:
            return QColor(ConfigTab::FlashColor::FAILED);
        case RowFlash::None:
            break;
    }
    return {};
}

}  // namespace

// The controller is a child of the tab and is destroyed with it. The layout has to exist before
// the controller is bound, because the connections need its widgets.
ConfigTab::ConfigTab(QWidget* parent) : QWidget(parent), _controller(new ConfigTabController(this)) {
    _controller->set_dialog_parent(this);
    _build_layout();
    _bind_controller();
    use_plain_tooltips();  // a setting's tooltip quotes the device
}

ConfigTab::~ConfigTab() = default;

void ConfigTab::_build_layout() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(8);

    auto* top_group = new QGroupBox(QStringLiteral("Configuration File"), this);
    auto* top_layout = new QVBoxLayout(top_group);
    auto* file_row = new QHBoxLayout;
    _conf_file_line_edit = new QLineEdit(top_group);
    _conf_file_line_edit->setObjectName(QStringLiteral("confFileLineEdit"));
    _conf_file_line_edit->setPlaceholderText(QStringLiteral("Select config file (.conf)..."));
    _conf_file_line_edit->setAccessibleName(tr("Configuration file"));
    _btn_conf_file_search = new QPushButton(QStringLiteral("..."), top_group);
    _btn_conf_file_search->setObjectName(QStringLiteral("btnConfFileSearch"));
    _btn_conf_file_search->setAccessibleName(tr("Browse for configuration file"));
    file_row->addWidget(_conf_file_line_edit);
    file_row->addWidget(_btn_conf_file_search);
    top_layout->addLayout(file_row);
    _btn_program_conf = new QPushButton(QStringLiteral("Program Configuration"), top_group);
    _btn_program_conf->setObjectName(QStringLiteral("btnProgramConf"));
    _btn_program_conf->setFixedWidth(180);
    _btn_program_conf->setEnabled(false);
    _btn_program_conf->setAccessibleName(tr("Program configuration from the file"));
    top_layout->addWidget(_btn_program_conf, 0, Qt::AlignHCenter);
    layout->addWidget(top_group, 0);

    auto* table_group = new QGroupBox(QStringLiteral("Configuration Variables"), this);
    auto* table_layout = new QVBoxLayout(table_group);
    _table = new QTableWidget(0, 4, table_group);
    _table->setObjectName(QStringLiteral("configTable"));
    use_config_table_accessibility(_table);  // the rows' editors and buttons, for screen readers
    _table->setHorizontalHeaderLabels({QStringLiteral("Setting"), QStringLiteral("Current Value"),
                                       QStringLiteral("New Value"), QStringLiteral("Action")});
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setSelectionMode(QAbstractItemView::NoSelection);
    _table->setAccessibleName(tr("Configuration settings"));
    table_layout->addWidget(_table, 1);
    auto* button_layout = new QHBoxLayout;
    button_layout->addStretch();
    _btn_export = new QPushButton(QStringLiteral("Export"), table_group);
    _btn_export->setObjectName(QStringLiteral("btnExport"));
    _btn_export->setEnabled(false);
    _btn_export->setDefault(true);
    _btn_export->setAccessibleName(tr("Export configuration"));
    _btn_refresh = new QPushButton(QStringLiteral("Refresh"), table_group);
    _btn_refresh->setObjectName(QStringLiteral("btnRefresh"));
    _btn_refresh->setDefault(true);
    _btn_refresh->setAccessibleName(tr("Refresh configuration"));
    button_layout->addWidget(_btn_export);
    button_layout->addWidget(_btn_refresh);
    table_layout->addLayout(button_layout);
    layout->addWidget(table_group, 1);
}

void ConfigTab::_bind_controller() {
    ConfigTabController* c = _controller;
    connect(_conf_file_line_edit, &QLineEdit::textChanged, c, &ConfigTabController::set_file_path);
    connect(_btn_conf_file_search, &QPushButton::clicked, c, &ConfigTabController::browse_conf_file);
    connect(_btn_program_conf, &QPushButton::clicked, c, [c] { c->program_from_file(); });
    connect(_btn_export, &QPushButton::clicked, c, &ConfigTabController::export_config);
    connect(_btn_refresh, &QPushButton::clicked, c, [c] { c->refresh_config(); });
    connect(c, &ConfigTabController::rows_reset, this, &ConfigTab::_show_rows);
    connect(c, &ConfigTabController::row_changed, this, &ConfigTab::_show_row);
    connect(c, &ConfigTabController::controls_changed, this, &ConfigTab::_show_controls);
}

void ConfigTab::_show_controls() {
    const ConfigTabModel& model = _controller->model();
    // setText() moves the cursor to the end, so the path is written only when it differs;
    // otherwise an update during typing in the middle of the path would move the cursor away.
    if (_conf_file_line_edit->text() != model.file_path) {
        const QSignalBlocker quiet(_conf_file_line_edit);
        _conf_file_line_edit->setText(model.file_path);
    }
    _btn_program_conf->setEnabled(model.program_enabled);
    _btn_program_conf->setDefault(model.program_enabled);
    _btn_export->setEnabled(model.export_enabled);
    // Once per completed read: the columns then share the width.
    if (model.columns_final && !_columns_final_shown && _table->rowCount() > 0) {
        // _show_rows() clears this flag, so a rebuilt table gets its columns shared out once more.
        // An empty table leaves it clear, and the step waits until there are rows.
        _columns_final_shown = true;
        _table->resizeColumnsToContents();
        for (int column = 0; column < _table->columnCount(); ++column)
            _table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Stretch);
    }
}

void ConfigTab::_show_rows() {
    const QList<ConfigRow>& rows = _controller->model().rows;
    _columns_final_shown = false;
    // Setting the row count to 0 gives up the cell widgets for deletion, so the list that names
    // them is emptied first. Their connections end with them, and with those the lambdas that hold
    // row numbers of the former list.
    _row_controls.clear();
    _table->setRowCount(0);
    _table->setRowCount(int(rows.size()));
    for (int row = 0; row < rows.size(); ++row) {
        _table->setItem(row, 0, new QTableWidgetItem(rows.at(row).setting));
        _table->setItem(row, 1, new QTableWidgetItem());
        // Must come before _show_row(), which returns early for a row that has no entry in
        // _row_controls yet and would leave the new row blank.
        _make_row_controls(row, rows.at(row));
        _show_row(row);
    }
    _chain_row_controls();
    _table->resizeColumnsToContents();
    _table->horizontalHeader()->setStretchLastSection(true);
    _table->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    for (int row = 0; row < _table->rowCount(); ++row) _table->setRowHeight(row, ROW_HEIGHT);
    _table->verticalHeader()->hide();
    _table->setShowGrid(false);
    _table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // No empty space below the last row.
    int height = _table->horizontalHeader()->sizeHint().height() + 2 * _table->frameWidth();
    // Heights are read back after the rows were sized: three rows of 40 add 120 pixels to the
    // header and the frame. As a maximum, the sum still lets the table shrink and scroll.
    for (int row = 0; row < _table->rowCount(); ++row) height += _table->rowHeight(row);
    _table->setMaximumHeight(height);
}

// Makes the editor and the button of one row and hands them to the table, which owns them from
// then on. The lambdas keep the row number, so they hold only until _show_rows() builds the next
// list.
void ConfigTab::_make_row_controls(int row, const ConfigRow& model_row) {
    auto* button = new QPushButton(QStringLiteral("Set"));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(button, &QPushButton::clicked, _controller, [c = _controller, row] { c->set_config_value(row); });
    QWidget* editor = nullptr;
    if (model_row.editor == EditorKind::Choice) {
        auto* combo = new QComboBox;
        // This prompt takes index 0 and shifts the choices by one. It is added before the signal
        // is connected, as the first item becomes current at once and would otherwise reach the
        // controller as a change.
        combo->addItem(QStringLiteral("Choose one"));
        combo->addItems(model_row.choices);
        combo->setToolTip(QStringLiteral("One of: %1").arg(model_row.allowed));
        // Entry 3 of the combo is choice 2 of the model, and going back to the prompt sends -1,
        // meaning no choice.
        connect(combo, &QComboBox::currentIndexChanged, _controller,
                [c = _controller, row](int index) { c->set_choice(row, index - 1); });
        editor = combo;
    } else {
        auto* line_edit = new QLineEdit;
        // The text of this editor is not connected to the controller, and _show_row() gives it a
        // tooltip with the reason.
        if (model_row.editor == EditorKind::Unavailable) {
            line_edit->setPlaceholderText(QStringLiteral("Unavailable"));
        } else {
            // What the setting takes, before anything is typed.
            line_edit->setPlaceholderText(model_row.allowed);
            line_edit->setToolTip(QStringLiteral("Takes %1").arg(model_row.allowed));
            line_edit->setAccessibleDescription(line_edit->toolTip());
            connect(line_edit, &QLineEdit::textChanged, _controller,
                    [c = _controller, row](const QString& text) { c->set_new_text(row, text); });
            // Enter sets the row, as its button does.
            connect(line_edit, &QLineEdit::returnPressed, button, &QPushButton::click);
        }
        editor = line_edit;
    }
    // Each row's editor and button, heard alone, must say which setting they are for.
    editor->setAccessibleName(tr("New value for %1").arg(model_row.setting));
    // On Linux a combo box is announced by its current text ("Choose one"): the description
    // says the setting there, and its choices, as a line edit's says its range.
    if (model_row.editor == EditorKind::Choice)
        editor->setAccessibleDescription(
            QStringLiteral("%1, one of: %2").arg(editor->accessibleName(), model_row.allowed));
    button->setAccessibleName(tr("Set %1").arg(model_row.setting));
    _table->setCellWidget(row, 2, editor);
    _table->setCellWidget(row, 3, button);
    // Appended in row order, so the position in the list equals the row number that _show_row()
    // looks up.
    _row_controls.append({editor, button});
}

// Brings one row in line with the model. It serves both the rebuild and later row_changed signals,
// so a number outside the model or without controls is ignored.
void ConfigTab::_show_row(int row) {
    const QList<ConfigRow>& rows = _controller->model().rows;
    if (row < 0 || row >= rows.size() || row >= _row_controls.size()) return;
    const ConfigRow& r = rows.at(row);
    QTableWidgetItem* item = _table->item(row, 1);
    if (!item) _table->setItem(row, 1, item = new QTableWidgetItem);
    item->setText(r.current);
    item->setForeground(r.tone == CellTone::Problem ? QBrush(QColor(PROBLEM_COLOR)) : QBrush());
    item->setToolTip(r.current_tooltip);
    item->setBackground(flash_brush(r.flash));

    const RowControls& controls = _row_controls.at(row);
    if (auto* combo = qobject_cast<QComboBox*>(controls.editor)) {
        const QSignalBlocker quiet(combo);
        // The reverse of the shift in the combo's lambda: choice -1 shows the prompt, choice 2
        // shows entry 3.
        combo->setCurrentIndex(r.choice + 1);
    } else if (auto* line_edit = qobject_cast<QLineEdit*>(controls.editor);
               line_edit && line_edit->text() != r.new_text) {
        const QSignalBlocker quiet(line_edit);
        line_edit->setText(r.new_text);
    }
    controls.editor->setEnabled(r.enabled);
    controls.button->setEnabled(r.enabled);
    // Other editors keep the tooltip with their allowed values, even while they are disabled.
    if (r.editor == EditorKind::Unavailable) {
        controls.editor->setToolTip(r.disabled_reason);
        controls.button->setToolTip(r.disabled_reason);
    }
}

// Cell widgets join the focus chain where they were made, after the buttons below the table:
// Tab goes through the rows in order, then to Export and Refresh.
void ConfigTab::_chain_row_controls() {
    // With two rows the order is table, editor 0, button 0, editor 1, button 1, Export, Refresh.
    // Each link starts from the widget linked last; without rows the table leads straight to
    // Export.
    QWidget* previous = _table;
    for (const RowControls& controls : std::as_const(_row_controls)) {
        QWidget::setTabOrder(previous, controls.editor);
        QWidget::setTabOrder(controls.editor, controls.button);
        previous = controls.button;
    }
    QWidget::setTabOrder(previous, _btn_export);
    QWidget::setTabOrder(_btn_export, _btn_refresh);
}
