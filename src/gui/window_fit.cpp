/*
 * Moves and shrinks windows to fit a screen, and converts stored geometry between scales.
 * Restoring takes geometry_at_scale() first, then fit_into_screen(), because converted numbers may
 * land outside the present screen.
 */
#include "gui/window_fit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <cmath>

QRect fit_into(const QRect& window, const QRect& available) {
    QRect fitted(window.topLeft(), window.size().boundedTo(available.size()));
    // The size already fits, so each move settles one edge without pushing out the opposite one.
    // With 1000x800 available at 0,0, a 600x900 window at 900,-50 shrinks to 600x800 and ends at
    // 400,0.
    if (fitted.right() > available.right()) fitted.moveRight(available.right());
    if (fitted.bottom() > available.bottom()) fitted.moveBottom(available.bottom());
    if (fitted.left() < available.left()) fitted.moveLeft(available.left());
    if (fitted.top() < available.top()) fitted.moveTop(available.top());
    return fitted;
}

void fit_into_screen(QWidget& window) {
    const QRect wanted(window.pos(), window.size());
    QScreen* screen = QGuiApplication::screenAt(wanted.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    // The frame is not known before the window is shown: leave room for a typical title bar.
    const QRect available = screen->availableGeometry();
    const int title_bar = window.style() ? window.style()->pixelMetric(QStyle::PM_TitleBarHeight) : 0;
    const QRect area = available.adjusted(0, 0, 0, -title_bar);
    const QRect fitted = fit_into(wanted, area);
    // The minimum size wins over the fit, so such a window may reach past the right or bottom
    // edge.
    window.resize(fitted.size().expandedTo(window.minimumSize()));
    window.move(fitted.topLeft());
}

QRect geometry_at_scale(const StoredGeometry& stored, double scale) {
    const bool known = std::isfinite(stored.scale) && stored.scale > 0 && std::isfinite(scale) && scale > 0;
    // Stored at 1.5 and restored at 2, the factor is 0.75: a width of 1000 becomes 750.
    const double factor = known ? stored.scale / scale : 1.0;
    const auto at = [factor](int v) { return int(std::lround(v * factor)); };
    return {QPoint(at(stored.position.x()), at(stored.position.y())),
            QSize(at(stored.size.width()), at(stored.size.height()))};
}

double window_scale(const QWidget& window) {
    const QScreen* screen = window.screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}
