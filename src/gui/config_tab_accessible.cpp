/*
 * Gives a marked table widget its own accessibility interfaces: one for the table, and one for
 * each cell or column header that is asked for. Marking a table also installs a factory, which Qt
 * consults when it needs an interface for a widget; unmarked tables are declined there. The table
 * interface then makes cells and headers on demand and keeps their ids, while cells and headers
 * read text, position and visibility live from the widget. The kept ids are dropped on a model
 * change and when the table interface is destroyed, so a pointer to a cell must not be held past
 * either.
 */
#include "gui/config_tab_accessible.h"

#include <QAccessibleWidget>
#include <QHash>
#include <QHeaderView>
#include <QPointer>
#include <QTableWidget>

namespace {

const char* const MARKER = "tw_config_table_accessibility";

QAccessibleInterface* interface_of(QObject* object) { return QAccessible::queryAccessibleInterface(object); }

// A column's header, which a screen reader announces on entering the column.
class ConfigTableHeader final : public QAccessibleInterface {
public:
    ConfigTableHeader(QTableWidget* table, int column) : _table(table), _column(column) {}

    bool isValid() const override { return _table && _column < _table->columnCount(); }
    QObject* object() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    // The link goes one way: a header names the table as its parent, but the table counts just its
    // cells as children. Headers are reached through columnHeaderCells().
    QAccessibleInterface* parent() const override { return _table ? interface_of(_table) : nullptr; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        const QTableWidgetItem* item = isValid() ? _table->horizontalHeaderItem(_column) : nullptr;
        return t == QAccessible::Name && item ? item->text() : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) return {};
        QHeaderView* header = _table->horizontalHeader();
        // The section position already allows for horizontal scrolling, so mapping it through the
        // header gives the place on screen where the section is now.
        const QPoint origin = header->mapToGlobal(QPoint(header->sectionViewportPosition(_column), 0));
        return QRect(origin, QSize(header->sectionSize(_column), header->height()));
    }
    QAccessible::Role role() const override { return QAccessible::ColumnHeader; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.invisible = !isValid() || _table->horizontalHeader()->isHidden();
        return s;
    }

private:
    // Becomes null when the table is destroyed, which turns isValid() false instead of leaving a
    // dangling pointer.
    QPointer<QTableWidget> _table;
    int _column;
};

// One position in the table rather than one item: it holds just row and column and looks
// everything else up at each query, so it works for cells that have no QTableWidgetItem. A control
// placed in the cell is its single child.
class ConfigTableCell final : public QAccessibleInterface, public QAccessibleTableCellInterface {
public:
    ConfigTableCell(QTableWidget* table, int row, int column) : _table(table), _row(row), _column(column) {}

    bool isValid() const override { return _table && _row < _table->rowCount() && _column < _table->columnCount(); }
    QObject* object() const override { return nullptr; }
    // A cell has no QObject from which a window could be found, so the table's window is passed
    // on.
    QWindow* window() const override {
        QAccessibleInterface* table = parent();
        return table ? table->window() : nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        QWidget* control = _control();
        return control && control->hasFocus() ? interface_of(control) : nullptr;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        QAccessibleInterface* control = child(0);
        return control && control->rect().contains(x, y) ? control : nullptr;
    }
    QAccessibleInterface* parent() const override { return _table ? interface_of(_table) : nullptr; }
    QAccessibleInterface* child(int index) const override {
        QWidget* control = _control();
        return index == 0 && control ? interface_of(control) : nullptr;
    }
    int childCount() const override { return _control() ? 1 : 0; }
    // Compares the widgets behind the interfaces, not the interface pointers, so whichever
    // interface stands for the control is recognised.
    int indexOfChild(const QAccessibleInterface* child) const override {
        QWidget* control = _control();
        return child && control && child->object() == control ? 0 : -1;
    }
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name || !isValid()) return {};
        const QTableWidgetItem* item = _table->item(_row, _column);
        return item ? item->text() : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) return {};
        // visualRect() answers in viewport coordinates. The shift by the viewport's screen origin
        // is needed because accessibility rectangles are in screen coordinates.
        QRect r = _table->visualRect(_table->model()->index(_row, _column));
        r.translate(_table->viewport()->mapToGlobal(QPoint(0, 0)));
        return r;
    }
    QAccessible::Role role() const override { return QAccessible::Cell; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid() || _table->isRowHidden(_row) || _table->isColumnHidden(_column)) s.invisible = true;
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast moves the pointer to the second base class. Returning plain `this` through
        // void* would hand the caller the wrong part of the object.
        return type == QAccessible::TableCellInterface ? static_cast<QAccessibleTableCellInterface*>(this) : nullptr;
    }

    bool isSelected() const override { return false; }
    QList<QAccessibleInterface*> columnHeaderCells() const override;
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return _column; }
    int rowIndex() const override { return _row; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override { return parent(); }

private:
    // The validity test comes first because the table may be gone or have shrunk since the cell
    // was made. Null also means a plain text cell, which then reports no children.
    QWidget* _control() const { return isValid() ? _table->cellWidget(_row, _column) : nullptr; }

    QPointer<QTableWidget> _table;
    int _row;
    int _column;
};

// The table's children are its cells in row-major order, without headers. child() and
// indexOfChild() are inverses and must keep the same numbering.
class ConfigTableAccessible final : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit ConfigTableAccessible(QTableWidget* table) : QAccessibleWidget(table, QAccessible::Table) {}
    // Registered interfaces belong to Qt's cache, not to this object, so they have to be deleted
    // by id here.
    ~ConfigTableAccessible() override { _forget_cells(); }

    QAccessibleInterface* child(int index) const override {
        const int columns = columnCount();
        // Zero columns are turned away before the division below. With 5 columns, index 7 gives
        // row 1, column 2, and indexOfChild() turns that back into 1 * 5 + 2 = 7.
        if (index < 0 || columns == 0 || index >= childCount()) return nullptr;
        return cellAt(index / columns, index % columns);
    }
    int childCount() const override { return rowCount() * columnCount(); }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const QAccessibleTableCellInterface* cell =
            child ? const_cast<QAccessibleInterface*>(child)->tableCellInterface() : nullptr;
        // A cell's table() is looked up through Qt, which returns the cached interface of the
        // widget, so comparing pointers tells this table's cells from those of another.
        if (!cell || cell->table() != this) return -1;
        return cell->rowIndex() * columnCount() + cell->columnIndex();
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // indexAt() expects viewport coordinates, while the caller gives a point on screen.
        const QPoint at = _table()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = _table()->indexAt(at);
        return index.isValid() ? cellAt(index.row(), index.column()) : nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        // May be null; the `control &&` test below then keeps a cell without a control from
        // counting as a match.
        QWidget* focused = _table()->focusWidget();
        for (int row = 0; row < rowCount(); ++row)
            for (int column = 0; column < columnCount(); ++column)
                if (QWidget* control = _table()->cellWidget(row, column); control && control == focused)
                    return interface_of(control);
        return nullptr;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QString columnDescription(int column) const override {
        const QTableWidgetItem* header = _table()->horizontalHeaderItem(column);
        return header ? header->text() : QString();
    }
    QString rowDescription(int) const override { return {}; }
    int columnCount() const override { return _table()->columnCount(); }
    int rowCount() const override { return _table()->rowCount(); }
    // Makes the cell on the first request and returns the same interface afterwards, until
    // _forget_cells(). Positions outside the table give null and are not cached.
    QAccessibleInterface* cellAt(int row, int column) const override {
        if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) return nullptr;
        // Row in the upper 32 bits, column in the lower, so no two cells share a key: row 2,
        // column 3 gives 2 * 4294967296 + 3 = 8589934595.
        const quint64 key = (quint64(row) << 32) | quint32(column);
        if (const auto it = _cells.constFind(key); it != _cells.constEnd())
            return QAccessible::accessibleInterface(*it);
        auto* cell = new ConfigTableCell(_table(), row, column);
        _cells.insert(key, QAccessible::registerAccessibleInterface(cell));
        return cell;
    }
    // Works like cellAt(), with a cache of its own keyed by column. The cells call it to name
    // their header.
    QAccessibleInterface* column_header(int column) const {
        if (column < 0 || column >= columnCount()) return nullptr;
        if (const auto it = _headers.constFind(column); it != _headers.constEnd())
            return QAccessible::accessibleInterface(*it);
        auto* header = new ConfigTableHeader(_table(), column);
        _headers.insert(column, QAccessible::registerAccessibleInterface(header));
        return header;
    }
    // Selection is not offered: the queries report none and the requests to change it return
    // false, in agreement with the cells' isSelected().
    int selectedCellCount() const override { return 0; }
    QList<QAccessibleInterface*> selectedCells() const override { return {}; }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return 0; }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override { return {}; }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int) const override { return false; }
    bool selectRow(int) override { return false; }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    // Rows come and go as the table is rebuilt: cells are made again on the next query.
    void modelChange(QAccessibleTableModelChangeEvent*) override { _forget_cells(); }

private:
    QTableWidget* _table() const { return static_cast<QTableWidget*>(widget()); }
    // Deleting by id frees the interface and its entry in Qt's cache. The hashes must be emptied
    // with it, or cellAt() and column_header() would look up ids that no longer exist.
    void _forget_cells() {
        for (QAccessible::Id id : std::as_const(_cells)) QAccessible::deleteAccessibleInterface(id);
        for (QAccessible::Id id : std::as_const(_headers)) QAccessible::deleteAccessibleInterface(id);
        _cells.clear();
        _headers.clear();
    }

    // Mutable because the const queries fill them.
    mutable QHash<quint64, QAccessible::Id> _cells;
    mutable QHash<int, QAccessible::Id> _headers;
};

// Defined down here because the cast needs the complete table class. If the table is gone or the
// column no longer exists, the list is empty rather than holding a null pointer.
QList<QAccessibleInterface*> ConfigTableCell::columnHeaderCells() const {
    auto* table = dynamic_cast<ConfigTableAccessible*>(parent());
    QAccessibleInterface* header = table ? table->column_header(_column) : nullptr;
    if (!header) return {};
    return {header};
}

QAccessibleInterface* config_table_factory(const QString& class_name, QObject* object) {
    // Null tells Qt to try its other factories, so unmarked tables get the standard interface. An
    // object without the property yields an invalid variant, which reads as false.
    if (class_name != QLatin1String("QTableWidget") || !object || !object->property(MARKER).toBool()) return nullptr;
    return new ConfigTableAccessible(static_cast<QTableWidget*>(object));
}

}  // namespace

void use_config_table_accessibility(QTableWidget* table) {
    // A static initialiser runs once, so further tables are marked without installing the factory
    // again.
    static const bool installed = [] {
        QAccessible::installFactory(config_table_factory);
        return true;
    }();
    Q_UNUSED(installed);
    // Qt caches the interface it finds for an object, so a mark set after the first query would
    // come too late.
    table->setProperty(MARKER, true);
}
