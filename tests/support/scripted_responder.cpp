#include "support/scripted_responder.h"

#include "gui/progress_dialog.h"

#include <QAbstractButton>
#include <QPoint>
#include <QPushButton>
#include <algorithm>

QAbstractButton* ScriptedResponder::answer(QMessageBox& box) {
    Box seen{.icon = box.icon(),
             .title = box.windowTitle(),
             .text = box.text(),
             .buttons = {},
             .default_button = box.defaultButton() ? box.defaultButton()->text().remove(QLatin1Char('&')) : QString(),
             .informative = box.informativeText(),
             .details = box.detailedText()};
    QList<QAbstractButton*> buttons = box.buttons();  // grouped by role, not laid out
    std::stable_sort(buttons.begin(), buttons.end(), [&box](QAbstractButton* a, QAbstractButton* b) {
        return a->mapTo(&box, QPoint()).x() < b->mapTo(&box, QPoint()).x();
    });
    for (QAbstractButton* button : buttons) seen.buttons << button->text().remove(QLatin1Char('&'));
    boxes.append(seen);
    const QString wanted = _answers.isEmpty() ? QString() : _answers.takeFirst();
    if (wanted.isEmpty()) return nullptr;
    for (QAbstractButton* button : buttons)
        if (button->text().remove(QLatin1Char('&')) == wanted) return button;
    qWarning("ScriptedResponder: no button %s in box '%s'", qPrintable(wanted), qPrintable(box.text()));
    return nullptr;
}

void ScriptedResponder::progress_shown(ProgressDialog& dialog) { progress_labels.append(dialog.labelText()); }
