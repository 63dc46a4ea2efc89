#pragma once
// A dialog responder for tests that answers message boxes from a queue of button texts.

#include "gui/common_dialogs.h"

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <functional>

// A ready-made responder: clicks the buttons named by queued texts ("OK", "Cancel", an option)
// in turn, an empty text or an empty queue meaning Escape; records every box and progress window.
class ScriptedResponder : public DialogResponder {
public:
    struct Box {
        QMessageBox::Icon icon;
        QString title;
        QString text;            // as shown: a text taken as markup reads as its rendering
        QStringList buttons;     // left to right as laid out, as they read (no '&' markers)
        QString default_button;  // the one Enter answers ("" when none)
        QString informative;     // the line under the text
        QString details;         // behind "Show Details..."
    };

    ScriptedResponder() { set_dialog_responder(this); }
    ~ScriptedResponder() override {
        if (dialog_responder() == this) set_dialog_responder(nullptr);
    }

    void push_answer(const QString& button_text) { _answers.append(button_text); }
    QAbstractButton* answer(QMessageBox& box) override;
    void progress_shown(ProgressDialog& dialog) override;

    // Runs while each box is up, before it is answered: a real box's event loop runs queued work then.
    std::function<void()> while_shown;

    QList<Box> boxes;
    QStringList progress_labels;  // label text of each progress window when it was shown, as shown

private:
    QStringList _answers;
};
