#include "gui/theme.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleHints>
#include <memory>

namespace {

AutoTheme* g_theme = nullptr;
ColorScheme g_followed = ColorScheme::Unknown;  // Qt 6.4: the scheme last read from the platform

ColorScheme judge_palette(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128 ? ColorScheme::Dark : ColorScheme::Light;
}

}  // namespace

QPalette dark_palette() {
    QPalette p;
    // Fusion draws the edges of fields and check boxes in the window colour darkened: on a field
    // darker than the window they vanish. Fields a step lighter than the window keep both their
    // edge and their face apart from it.
    const QColor window(0x2b, 0x2d, 0x30), base(0x45, 0x48, 0x4f), text(0xe6, 0xe6, 0xe6);
    const QColor disabled_text(0x7f, 0x7f, 0x7f), highlight(0x2f, 0x7d, 0xc4);
    // Placeholders carry the configuration editors' ranges: 4.5:1 against the field, as text.
    const QColor placeholder_text(0xb8, 0xb8, 0xb8);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, base.lighter(108));
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, placeholder_text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Link, QColor(0x5a, 0xa9, 0xe6));
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Light, window.lighter(150));
    p.setColor(QPalette::Midlight, window.lighter(125));
    p.setColor(QPalette::Mid, window.darker(120));
    p.setColor(QPalette::Dark, window.darker(150));
    p.setColor(QPalette::Shadow, Qt::black);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled_text);
    p.setColor(QPalette::Disabled, QPalette::Highlight, window.lighter(130));
    return p;
}

QPalette light_palette() {
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p = fusion ? fusion->standardPalette() : QPalette();
    p.setColor(QPalette::PlaceholderText, QColor(0x6e, 0x6e, 0x6e));  // Fusion's #7f7f7f reads 4:1 on white
    return p;
}

ColorScheme current_color_scheme() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    switch (QGuiApplication::styleHints()->colorScheme()) {
        case Qt::ColorScheme::Light:
            return ColorScheme::Light;
        case Qt::ColorScheme::Dark:
            return ColorScheme::Dark;
        default:
            return ColorScheme::Unknown;
    }
#else
    // Qt 6.4 has no colour scheme API: judge the platform's own palette by its window colour.
    // Once our palette is applied it hides the platform's, so report what was read last.
    if (!qGuiApp) return ColorScheme::Unknown;
    if (g_theme) return g_followed;
    return judge_palette(QGuiApplication::palette());
#endif
}

AutoTheme::AutoTheme(QApplication& app) : QObject(&app) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this,
            [this](Qt::ColorScheme) { _follow(current_color_scheme()); });
#else
    app.installEventFilter(this);
#endif
}

AutoTheme* AutoTheme::install(QApplication& app) {
    if (g_theme) return g_theme;
    const ColorScheme scheme = current_color_scheme();  // before our palette hides the platform's
    g_followed = scheme;
    g_theme = new AutoTheme(app);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    g_theme->_apply(scheme);
    return g_theme;
}

AutoTheme* AutoTheme::instance() { return g_theme; }

void AutoTheme::_apply(ColorScheme scheme) {
    _applying = true;
    QApplication::setPalette(scheme == ColorScheme::Dark ? dark_palette() : light_palette());
    _applying = false;
}

void AutoTheme::_follow(ColorScheme scheme) {
    if (scheme != ColorScheme::Unknown) _apply(scheme);
    emit color_scheme_changed(scheme);
}

bool AutoTheme::eventFilter(QObject* watched, QEvent* event) {
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
    // The platform theme changed (for example the desktop switched to dark): look again.
    if (watched == qApp && event->type() == QEvent::ThemeChange && !_applying) {
        _applying = true;
        QApplication::setPalette(QPalette());  // back to the platform palette to read it
        g_followed = judge_palette(QGuiApplication::palette());
        _applying = false;
        _follow(g_followed);
    }
#endif
    return QObject::eventFilter(watched, event);
}
