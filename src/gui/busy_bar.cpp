#include "gui/busy_bar.h"

#include <QPainter>
#include <QStyleOptionProgressBar>
#include <cstdlib>

BusyBar::BusyBar(QWidget* parent) : QProgressBar(parent) {
    _frames.setInterval(FRAME);
    connect(&_frames, &QTimer::timeout, this, [this] {
        _frame = (_frame + 1) % (2 * FRAMES_PER_SWEEP);
        update();
    });
    // setRange() has no virtual hook; the value signal does not fire for a range alone, so the
    // animation follows the range when shown and when painted.
    connect(this, &QProgressBar::valueChanged, this, &BusyBar::_follow_range);
}

QRect BusyBar::busy_block() const {
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    const QRect groove = style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
    const int block = groove.width() * BLOCK_PERCENT / 100;
    // Back and forth: frames 0..F go right, F..2F come back.
    const int step = FRAMES_PER_SWEEP - std::abs(_frame - FRAMES_PER_SWEEP);
    const int x = groove.left() + (groove.width() - block) * step / FRAMES_PER_SWEEP;
    return {x, groove.top(), block, groove.height()};
}

void BusyBar::paintEvent(QPaintEvent* event) {
    _follow_range();
    if (!is_busy()) {
        QProgressBar::paintEvent(event);
        return;
    }
    QPainter painter(this);
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    // An empty measured bar for the groove, then the block on it.
    option.minimum = 0;
    option.maximum = 100;
    option.progress = 0;
    option.textVisible = false;
    style()->drawControl(QStyle::CE_ProgressBarGroove, &option, &painter, this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Highlight));
    painter.drawRoundedRect(busy_block(), 2, 2);
}

void BusyBar::showEvent(QShowEvent* event) {
    QProgressBar::showEvent(event);
    _follow_range();
}

void BusyBar::hideEvent(QHideEvent* event) {
    QProgressBar::hideEvent(event);
    _frames.stop();
}

void BusyBar::_follow_range() {
    const bool animate = is_busy() && isVisible();
    if (animate && !_frames.isActive()) _frames.start();
    else if (!animate && _frames.isActive()) _frames.stop();
}
