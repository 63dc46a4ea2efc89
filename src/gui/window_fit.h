#pragma once
// Fitting a window into the screen, and a window geometry that survives a change of scale.
//
// Qt measures windows in device-independent pixels: at QT_SCALE_FACTOR=2 a 1400x900 screen is
// 700x450 of them. A geometry stored as those numbers alone would come back at half its size
// at scale 1, so it is stored with the scale it was measured at, and restored in the same
// device pixels; then it is fitted into the screen it lands on (a larger screen, a detached
// monitor, another scale).

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

// `window` shrunk to at most `available`'s size and moved so that it lies inside `available`.
QRect fit_into(const QRect& window, const QRect& available);

// Fits a top-level widget into the available area of the screen that holds its centre (the
// primary screen when none does), keeping its minimum size.
void fit_into_screen(QWidget& window);

// A window's position and size as stored, with the device pixels per unit they were measured
// at (the screen's devicePixelRatio).
struct StoredGeometry {
    QPoint position;
    QSize size;
    double scale = 1.0;
};

// The stored geometry in units of `scale`: the same device pixels. A scale that is not a
// positive number counts as `scale` (nothing to convert).
QRect geometry_at_scale(const StoredGeometry& stored, double scale);

// The device pixels per unit of the screen `window` is on (or would open on).
double window_scale(const QWidget& window);
