#pragma once
// Binds the window's modem firmware widgets to a ModemFwFlow: the page's fields go to the
// widgets, the file field's edits and the button's clicks go to the flow. Nothing else.

#include <QObject>

class ModemFwFlow;
class QLabel;
class QLineEdit;
class QPushButton;

class ModemFwView : public QObject {
    Q_OBJECT
public:
    struct Widgets {
        QLineEdit* path_edit = nullptr;  // lineEditModemFirmware
        QPushButton* browse_button = nullptr;
        QPushButton* program_button = nullptr;
        QLabel* detected_label = nullptr;         // labelModemUpdateDetected
        QLabel* current_version_label = nullptr;  // currentModemVer
    };

    // A child of `flow`: it binds for as long as the flow lives.
    ModemFwView(Widgets widgets, ModemFwFlow& flow);

private:
    void _show_page();

    Widgets _widgets;
    ModemFwFlow& _flow;
};
