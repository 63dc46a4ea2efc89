#pragma once
// The automatic light/dark theme: Fusion with a light or a dark palette, following the
// operating system's colour scheme as it changes.

#include <QObject>
#include <QPalette>

class QApplication;

// Mirrors Qt::ColorScheme (Qt 6.5+), so the same values exist on Qt 6.4.
enum class ColorScheme { Unknown = 0, Light = 1, Dark = 2 };

// The palette applied while the system is dark.
QPalette dark_palette();
// The palette applied while it is light: Fusion's own, with placeholder text that reads as text.
QPalette light_palette();

// The platform's current scheme: Qt's style hints on 6.5+, else judged from the platform palette.
ColorScheme current_color_scheme();

// Applies the theme now and keeps following the system; the returned object reports changes.
class AutoTheme : public QObject {
    Q_OBJECT
public:
    static AutoTheme* install(QApplication& app);
    static AutoTheme* instance();

signals:
    void color_scheme_changed(ColorScheme scheme);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit AutoTheme(QApplication& app);
    void _apply(ColorScheme scheme);
    void _follow(ColorScheme scheme);
    bool _applying = false;
};
