#include "gui/common_dialogs.h"

#include "gui/plain_text.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <deque>

namespace {

DialogResponder* g_responder = nullptr;
// A count and not a flag: exec() may run work that opens a second box. The count then goes 1, 2,
// 1, and message_box_open() stays true until the outer box closes too.
int g_open_boxes = 0;  // GUI thread only

// A message that came while another box was open: it is shown once that box is closed, so
// that one box never covers another (a failure report arriving over "update complete").
struct PendingMessage {
    QPointer<QWidget> parent;
    bool had_parent = false;  // a message whose window has gone is dropped
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    BoxCause cause;
};
std::deque<PendingMessage> g_pending;  // GUI thread only

void show_pending_messages();

// Runs the box and returns the button that closed it (Escape reports the escape button).
QAbstractButton* run(QMessageBox& box) {
    ++g_open_boxes;
    const auto closed = qScopeGuard([] {
        if (--g_open_boxes == 0) show_pending_messages();
    });
    if (!g_responder) {
        box.exec();
        return box.clickedButton();
    }
    box.show();  // showing adds the automatic OK button and picks the escape button
    if (QAbstractButton* button = g_responder->answer(box)) {
        button->click();
    } else {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(&box, &escape);
    }
    if (box.isVisible()) box.close();
    return box.clickedButton();
}

// Every box shows its texts as written: they often carry a device's or a file's words.
void set_plain_text(QMessageBox& box, QMessageBox::Icon icon, const QString& title, const QString& text) {
    box.setIcon(icon);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setWindowTitle(title);
}

// QMessageBox has no format for its informative line and guesses it (with links that open).
void set_plain_informative(QMessageBox& box, const QString& informative) {
    // QMessageBox creates the label during this call, so its format can be set only afterwards.
    box.setInformativeText(informative);
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
        return;
    }
    // A Qt whose box is built otherwise: the line goes under the text, whose format is ours.
    box.setInformativeText(QString());
    box.setText(box.text() + QStringLiteral("\n\n") + informative);
}

void run_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                 const BoxCause& cause) {
    QMessageBox box(parent);
    set_plain_text(box, icon, title, text);
    box.setStandardButtons(QMessageBox::Ok);
    if (!cause.informative.isEmpty()) set_plain_informative(box, cause.informative);
    if (!cause.details.isEmpty()) box.setDetailedText(cause.details);  // a plain text view
    // "Show Details..." takes the focus when clicked; as the focused auto-default button it
    // would take Enter for itself and fold the details again. The focus goes back to OK.
    QAbstractButton* ok = box.button(QMessageBox::Ok);
    for (QPushButton* button : box.findChildren<QPushButton*>()) {
        if (button == ok) continue;
        button->setAutoDefault(false);
        QObject::connect(button, &QPushButton::clicked, ok, [ok] { ok->setFocus(); });
    }
    run(box);
}

void show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                  const BoxCause& cause = {}) {
    if (g_open_boxes > 0) {
        g_pending.push_back({parent, parent != nullptr, icon, title, text, cause});
        return;
    }
    run_message(parent, icon, title, text, cause);
}

void show_pending_messages() {
    while (!g_pending.empty() && g_open_boxes == 0) {
        const PendingMessage next = std::move(g_pending.front());
        g_pending.pop_front();
        if (next.had_parent && !next.parent) continue;
        run_message(next.parent, next.icon, next.title, next.text, next.cause);
    }
}

}  // namespace

void display_info(QWidget* parent, const QString& info_msg) {
    show_message(parent, QMessageBox::Information, QStringLiteral("Info"), info_msg);
}

void display_info(QWidget* parent, const QString& info_msg, const BoxCause& details) {
    show_message(parent, QMessageBox::Information, QStringLiteral("Info"), info_msg, details);
}

void display_error(QWidget* parent, const QString& error_msg) {
    show_message(parent, QMessageBox::Critical, QStringLiteral("Error"), error_msg);
}

void display_error(QWidget* parent, const QString& error_msg, const BoxCause& cause) {
    show_message(parent, QMessageBox::Critical, QStringLiteral("Error"), error_msg, cause);
}

void display_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                     const BoxCause& cause) {
    show_message(parent, icon, title, text, cause);
}

bool display_ok_cancel(QWidget* parent, const QString& question, const QString& title,
                       QMessageBox::StandardButton default_button) {
    QMessageBox box(parent);
    set_plain_text(box, QMessageBox::Warning, title, question);
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box.setDefaultButton(default_button);
    box.setEscapeButton(QMessageBox::Cancel);
    QAbstractButton* clicked = run(box);
    // A null button counts as a refusal, like Cancel.
    return clicked != nullptr && box.standardButton(clicked) == QMessageBox::Ok;
}

bool display_ok_cancel_with_cause(QWidget* parent, const QString& question, const BoxCause& cause,
                                  const QString& title) {
    QMessageBox box(parent);
    set_plain_text(box, QMessageBox::Warning, title, question);
    if (!cause.informative.isEmpty()) set_plain_informative(box, cause.informative);
    if (!cause.details.isEmpty()) box.setDetailedText(cause.details);
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Cancel);
    QAbstractButton* clicked = run(box);
    return clicked != nullptr && box.standardButton(clicked) == QMessageBox::Ok;
}

bool display_stop_or_keep_running(QWidget* parent, const QString& question, const QString& title) {
    QMessageBox box(parent);
    set_plain_text(box, QMessageBox::Warning, title, question);
    QAbstractButton* stop = box.addButton(QStringLiteral("Stop"), QMessageBox::DestructiveRole);
    QPushButton* keep_running = box.addButton(QStringLiteral("Keep running"), QMessageBox::RejectRole);
    box.setDefaultButton(keep_running);
    box.setEscapeButton(keep_running);
    // Compares pointers, so Escape and a null result both mean "keep running".
    return run(box) == stop;
}

std::optional<QString> display_choice(QWidget* parent, const QString& text, const QStringList& options,
                                      const QString& title) {
    QMessageBox box(parent);
    set_plain_text(box, QMessageBox::Question, title, text);
    // Keeps each option beside its button, because the label goes through plain_mnemonic_text()
    // and the caller must get its own string back.
    QList<QPair<QAbstractButton*, QString>> option_buttons;
    for (const QString& option : options)
        option_buttons.append({box.addButton(plain_mnemonic_text(option), QMessageBox::ActionRole), option});
    QAbstractButton* cancel = box.addButton(QMessageBox::Cancel);
    // With no options the box has just Cancel, and first() must not be called on an empty list.
    if (!option_buttons.isEmpty()) box.setDefaultButton(qobject_cast<QPushButton*>(option_buttons.first().first));
    box.setEscapeButton(cancel);
    QAbstractButton* clicked = run(box);
    if (clicked == nullptr || clicked == cancel) return std::nullopt;
    for (const auto& [button, option] : option_buttons)
        if (button == clicked) return option;
    return std::nullopt;
}

void enable_with_reason(QWidget* widget, const QString& why_disabled) {
    // An empty reason also wipes the tooltip left by an earlier call.
    widget->setEnabled(why_disabled.isEmpty());
    widget->setToolTip(why_disabled);  // a reason may quote a device or a file
    use_plain_tooltips();
}

void display_copyable(QWidget* parent, const QString& title, const QString& text, const QString& copyable) {
    QMessageBox box(parent);
    set_plain_text(box, QMessageBox::Information, title, text + QStringLiteral("\n\n") + copyable);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QAbstractButton* copy = box.addButton(QStringLiteral("Copy"), QMessageBox::ActionRole);
    box.addButton(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    // Only `copyable` reaches the clipboard, without the text shown above it.
    if (run(box) == copy) QGuiApplication::clipboard()->setText(copyable);
}

bool message_box_open() { return g_open_boxes > 0 || !g_pending.empty(); }

void set_dialog_responder(DialogResponder* responder) { g_responder = responder; }
DialogResponder* dialog_responder() { return g_responder; }
