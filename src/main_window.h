/*
 * Owns the form and lends it out through ui() as a raw pointer, valid only while the window lives.
 * The last browsed path and colour scheme are kept beside it as plain members.
 */
#pragma once
// The main window: one class, its flows split over main_window*.cpp files.

#include "orvinth_updater_tool/theme.h"
#include "support/logging.h"

#include <QMainWindow>
#include <QString>
#include <memory>

class QLineEdit;
class QSettings;
namespace Ui { class MainWindow; }

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();
    // Must be defined where Ui::MainWindow is complete, because unique_ptr deletes the form there.
    ~MainWindow() override;

    void load_settings();
    void write_settings();
    void apply_versioned_title();
    static QString resource_path(const QString& relative);

    Ui::MainWindow* ui() const { return _ui.get(); }
    QString last_browsed_path() const { return _last_browsed_path; }

    tw::Logger logger{QStringLiteral("MainWindow")};

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    friend class TestMainWindow;

    void init_ui();
    void _find_file(const QString& title, QLineEdit* lineEditWidget, const QString& filter);
    // Ownership of the settings object passes to the caller.
    static std::unique_ptr<QSettings> _open_settings();

    std::unique_ptr<Ui::MainWindow> _ui;
    QString _last_browsed_path;
    ColorScheme _color_scheme = ColorScheme::Unknown;
};
