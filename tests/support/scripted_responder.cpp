/*
 * Records each message box as the user would read it, then picks the button whose visible text
 * equals the next queued answer. The same cleaned texts serve for the record and for the match, so
 * tests never write shortcut markers.
 */
#include "support/scripted_responder.h"

#include "gui/progress_dialog.h"
#include "support/shown_text.h"
#include "ui_progress_dialog.h"

#include <QAbstractButton>
#include <QPoint>
#include <QPushButton>
#include <algorithm>

namespace {

// A button's text as it reads: "&&" is an '&', a single '&' marks the shortcut.
QString without_mnemonic(const QString& text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // The increment steps past the marker to the character it stands before: "&Save && exit"
        // reads "Save & exit". A lone '&' at the end is dropped.
        if (text.at(i) == QLatin1Char('&') && ++i == text.size()) break;
        shown += text.at(i);
    }
    return shown;
}

// The line under the text, as the box shows it.
QString shown_informative(const QMessageBox& box) {
    // The label is found by Qt's internal object name; if it is absent, the raw property is used.
    if (const auto* label = box.findChild<const QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        return shown_text(label);
    return box.informativeText();
}

}  // namespace

QAbstractButton* ScriptedResponder::answer(QMessageBox& box) {
    Box seen{.icon = box.icon(),
             .title = box.windowTitle(),
             .text = shown_text(box.text(), box.textFormat()),
             .buttons = {},
             .default_button = box.defaultButton() ? without_mnemonic(box.defaultButton()->text()) : QString(),
             .informative = shown_informative(box),
             .details = box.detailedText()};
    QList<QAbstractButton*> buttons = box.buttons();  // grouped by role, not laid out
    std::stable_sort(buttons.begin(), buttons.end(), [&box](QAbstractButton* a, QAbstractButton* b) {
        // Positions are mapped to the box because a button's own x is relative to its parent
        // widget.
        return a->mapTo(&box, QPoint()).x() < b->mapTo(&box, QPoint()).x();
    });
    for (QAbstractButton* button : buttons) seen.buttons << without_mnemonic(button->text());
    boxes.append(seen);
    // The box is already recorded and the answer not yet taken, so this hook can inspect the
    // record and still queue the answer for this very box.
    if (while_shown) while_shown();
    const QString wanted = _answers.isEmpty() ? QString() : _answers.takeFirst();
    if (wanted.isEmpty()) return nullptr;
    for (QAbstractButton* button : buttons)
        if (without_mnemonic(button->text()) == wanted) return button;
    // A misspelt answer is used up and ends like Escape, so this warning is what tells the two
    // apart.
    qWarning("ScriptedResponder: no button %s in box '%s'", qPrintable(wanted), qPrintable(box.text()));
    return nullptr;
}

void ScriptedResponder::progress_shown(ProgressDialog& dialog) {
    progress_labels.append(shown_text(dialog.ui()->label));
}
