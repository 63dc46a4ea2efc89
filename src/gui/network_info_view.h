#pragma once
// Binds the window's network info widgets to a NetworkInfoFlow: the page's fields go to the
// widgets, the file field's edits and the buttons' clicks go to the flow. Nothing else.

#include <QObject>

class NetworkInfoFlow;
class QLabel;
class QLineEdit;
class QPushButton;

class NetworkInfoView : public QObject {
    Q_OBJECT
public:
    struct Widgets {
        QLineEdit* path_edit = nullptr;  // lineEditNetworkInfoFile
        QPushButton* program_button = nullptr;
        QPushButton* download_button = nullptr;
        QLabel* current_version_label = nullptr;
        QLabel* current_hash_label = nullptr;
    };

    // A child of `flow`: it binds for as long as the flow lives.
    NetworkInfoView(Widgets widgets, NetworkInfoFlow& flow);

private:
    void _show_page();

    Widgets _widgets;
    NetworkInfoFlow& _flow;
};
