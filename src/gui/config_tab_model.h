#pragma once
// What the configuration tab shows and what it may do, free of widgets. The controller
// (ConfigTabController) changes it and says which part changed; the view (ConfigTab) draws it.

#include "device/config/config_device.h"

#include <QList>
#include <QString>
#include <QStringList>

enum class CellTone {
    Plain,
    Problem,  // "Unavailable" and "Error": the value is missing, and why is in the tooltip
};

enum class RowFlash { None, Success, Failed };

enum class EditorKind {
    Text,         // a line edit
    Choice,       // "Choose one", then the enumeration's members
    Unavailable,  // a disabled line edit: the device lacks the type's definition
};

// One row of the table.
struct ConfigRow {
    QString setting;  // column "Setting": the ui_name
    QString current;  // column "Current Value": the value read, "Unavailable", "Error" or ""
    CellTone tone = CellTone::Plain;
    QString current_tooltip;  // why the value is missing
    EditorKind editor = EditorKind::Text;
    QStringList choices;  // Choice: the member names in member order
    QString allowed;      // what the editor accepts ("0 to 255"), shown before typing
    QString new_text;     // Text: what the editor holds
    int choice = -1;      // Choice: index into `choices`; -1 while "Choose one" is shown
    bool enabled = true;  // the editor and Set
    QString disabled_reason;
    RowFlash flash = RowFlash::None;
};

struct ConfigTabModel {
    QList<ConfigRow> rows;
    QString file_path;  // the configuration file to program, as typed
    bool program_enabled = false;
    bool export_enabled = false;
    bool columns_final = false;  // a read has completed: the columns share the width
};

// A setting whose value a read could not bring, and why.
struct ConfigReadFailure {
    QString ui_name;
    ConfigFailure failure;
};

// The failure box's lines for settings that could not be read: the cause of each kind of
// failure with the settings it hit, then what the technician can do (`informative`); every
// setting with its cause (`details`).
struct ConfigFailureText {
    QString informative;
    QString details;
};
ConfigFailureText config_read_failure_text(const QList<ConfigReadFailure>& failures);
// What the technician can do after a failure of this kind (one sentence).
QString config_failure_advice(ConfigFailureKind kind);
