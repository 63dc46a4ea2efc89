#pragma once
// Fitting a restored window into the screen: stored geometry may come from a larger screen, a
// detached monitor or another scale factor (at QT_SCALE_FACTOR=2 the same numbers cover twice
// the screen).

#include <QRect>

class QWidget;

// `window` shrunk to at most `available`'s size and moved so that it lies inside `available`.
QRect fit_into(const QRect& window, const QRect& available);

// Fits a top-level widget into the available area of the screen that holds its centre (the
// primary screen when none does), keeping its minimum size.
void fit_into_screen(QWidget& window);
