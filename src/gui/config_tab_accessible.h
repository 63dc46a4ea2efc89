#pragma once
// The configuration table as assistive technology sees it. Qt's own table interface offers
// cells without children, so a screen reader walking the table (AT-SPI on Linux) finds neither
// a row's New Value editor nor its Set button. This interface offers the same cells, and in the
// cells of the editor and button columns the control itself as the cell's one child.

class QTableWidget;

// Gives `table` the interface above; other tables keep Qt's. Call once per table, before the
// first query (e.g. when the table is made).
void use_config_table_accessibility(QTableWidget* table);
