#include "gui/plain_text.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QToolTip>
#include <algorithm>

namespace {

const QString FILTER_NAME = QStringLiteral("tw_plain_tooltips");
// Longer lines are wrapped, so that a tip never runs off the screen.
constexpr qsizetype MAX_UNWRAPPED_LINE = 100;

// Qt's QToolTip guesses rich text from the string. Every tooltip event passes here first and is
// shown from its escaped text; an empty tooltip is left to Qt, which hides the tip or asks the
// parent widget.
class PlainToolTips final : public QObject {
public:
    explicit PlainToolTips(QObject* parent) : QObject(parent) { setObjectName(FILTER_NAME); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ToolTip || !watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        auto* help = static_cast<QHelpEvent*>(event);
        QString text;
        QRect area;
        auto* view = qobject_cast<QAbstractItemView*>(widget->parentWidget());
        if (view && view->viewport() == widget) {
            // An item's tooltip, as the view's delegate would show it.
            const QModelIndex index = view->indexAt(help->pos());
            if (!index.isValid()) return false;
            text = index.data(Qt::ToolTipRole).toString();
            area = view->visualRect(index);
        } else {
            text = widget->toolTip();
        }
        if (text.isEmpty()) return false;
        QToolTip::showText(help->globalPos(), plain_as_rich(text), widget, area, widget->toolTipDuration());
        event->accept();
        return true;
    }
};

}  // namespace

void make_labels_plain(QWidget* root) {
    if (!root) return;
    if (auto* label = qobject_cast<QLabel*>(root)) label->setTextFormat(Qt::PlainText);
    for (QLabel* label : root->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    use_plain_tooltips();
}

void use_plain_tooltips() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || app->findChild<QObject*>(FILTER_NAME, Qt::FindDirectChildrenOnly)) return;
    app->installEventFilter(new PlainToolTips(app));
}

QString plain_as_rich(const QString& text) {
    // Breaks as <br>: the parser would drop a line feed right after the opening tag.
    const QString escaped = text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    // Rich text in a tooltip is wrapped to a narrow width of Qt's choosing, which cuts even a
    // one-line "Serial number ..., port ..." in three: short lines are kept whole.
    const bool short_lines = std::ranges::all_of(text.split(QLatin1Char('\n')),
                                                 [](const QString& line) { return line.size() <= MAX_UNWRAPPED_LINE; });
    const QString white_space = short_lines ? QStringLiteral("pre") : QStringLiteral("pre-wrap");
    return QStringLiteral("<p style=\"white-space:%1\">").arg(white_space) + escaped + QStringLiteral("</p>");
}

QString plain_mnemonic_text(const QString& text) {
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}
