/*
 * Shrinks a rectangle first and moves it second, so that once it is no larger than the area,
 * shifting one edge inside cannot push the opposite edge out.
 */
#include "gui/window_fit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>

QRect fit_into(const QRect& window, const QRect& available) {
    QRect fitted(window.topLeft(), window.size().boundedTo(available.size()));
    // In an area spanning x 0 to 999, a 300-wide window at 900 ends at 1199; moving its right edge
    // to 999 puts its left at 700.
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
    // A minimum size larger than the area wins, and the window then overflows to the right or
    // bottom.
    window.resize(fitted.size().expandedTo(window.minimumSize()));
    window.move(fitted.topLeft());
}
