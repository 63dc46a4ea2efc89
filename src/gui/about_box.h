#pragma once
// Help > About: what the program is and where its log goes, for a report or a support call.

#include <QString>

class QWidget;

struct AboutInfo {
    QString version;     // the VERSION file's text, "" when it cannot be read
    QString qt_version;  // of the Qt the program runs with
    QString log_folder;
};

// The shipped VERSION file's text, as the window's title shows it; "" when it cannot be read.
QString shipped_version();

// The box's text above the log folder: the program and its version, Qt's, and the licence.
QString about_text(const AboutInfo& info);

// The About box, with the log folder to copy.
void show_about_box(QWidget* parent);
