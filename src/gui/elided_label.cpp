#include "gui/elided_label.h"

#include "gui/plain_text.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

namespace {
// Room for a few characters and the "…", so that a cut text still says something.
constexpr int MIN_CHARS = 6;
}  // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
}

// QLabel's indent of -1 means "none beyond the frame" for a text label.
int ElidedLabel::_inset() const { return margin() + std::max(0, indent()); }

int ElidedLabel::_text_width() const { return contentsRect().width() - 2 * _inset(); }

bool ElidedLabel::isElided() const { return fontMetrics().horizontalAdvance(text()) > _text_width(); }

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, _text_width()));
}

QSize ElidedLabel::minimumSizeHint() const {
    const QSize full = QLabel::minimumSizeHint();
    const int frame = 2 * frameWidth() + 2 * _inset();
    return {std::min(full.width(), fontMetrics().averageCharWidth() * MIN_CHARS + frame), full.height()};
}

bool ElidedLabel::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty() && isElided()) {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), plain_as_rich(text()), this);
        return true;
    }
    return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
    if (!isElided()) {
        QLabel::paintEvent(event);  // whole: selection and all, as a label draws it
        return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    const QRect area = contentsRect().adjusted(_inset(), margin(), -_inset(), -margin());
    style()->drawItemText(&painter, area, int(alignment()) | Qt::TextSingleLine, palette(), isEnabled(), shownText(),
                          foregroundRole());
}
