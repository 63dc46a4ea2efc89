#pragma once
// The main window's message boxes. Each builds a QMessageBox parented to `parent` and runs it
// modally. Boxes never stack: a message (info, error, warning) that comes while another box is
// open waits until that box is closed. Tests answer the boxes through a DialogResponder instead
// of a user.

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <optional>

class ProgressDialog;

// What a failure box says under its fixed text: `informative` as a short second line, `details`
// behind the box's "Show Details..." button (a log reason, a tool's output). Empty parts are left
// out; a failure with no cause beyond its text gets neither.
struct BoxCause {
    QString informative;
    QString details;
    bool empty() const { return informative.isEmpty() && details.isEmpty(); }
};

void display_info(QWidget* parent, const QString& info_msg);
// An information box with details (what an update changed, how long it took).
void display_info(QWidget* parent, const QString& info_msg, const BoxCause& details);
void display_error(QWidget* parent, const QString& error_msg);
void display_error(QWidget* parent, const QString& error_msg, const BoxCause& cause);
// A box with its own icon and title (the configuration tab's warnings and results).
void display_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                     const BoxCause& cause = {});
// Enter answers `default_button` (OK unless the question warns of a risk), Escape Cancel.
bool display_ok_cancel(QWidget* parent, const QString& question, const QString& title = QStringLiteral("Confirm"),
                       QMessageBox::StandardButton default_button = QMessageBox::Ok);
// display_ok_cancel with `cause` under the question (what will change, in the user's words).
bool display_ok_cancel_with_cause(QWidget* parent, const QString& question, const BoxCause& cause,
                                  const QString& title = QStringLiteral("Confirm"));
// Asks whether to stop what is running: true for "Stop". "Keep running" is the default, so Enter
// and Escape leave it running.
bool display_stop_or_keep_running(QWidget* parent, const QString& question,
                                  const QString& title = QStringLiteral("Confirm"));
// Enter picks the first option, the one offered first; Escape is Cancel.
std::optional<QString> display_choice(QWidget* parent, const QString& text, const QStringList& options,
                                      const QString& title = QStringLiteral("Choose an option"));

// Enables `widget` when `why_disabled` is empty; otherwise disables it and puts the reason in
// its tooltip, so that a grey button says what it is waiting for.
void enable_with_reason(QWidget* widget, const QString& why_disabled);

// An information box with `copyable` (an address, a path) below `text`, selectable, and a
// "Copy" button that puts it on the clipboard (and closes the box).
void display_copyable(QWidget* parent, const QString& title, const QString& text, const QString& copyable);

// The seam for tests. While a responder is installed, a box is shown without its own event loop
// and handed to answer(), which returns the button to click, or nullptr to close the box as
// Escape does. Progress windows report themselves to progress_shown() when they are shown.
class DialogResponder {
public:
    virtual ~DialogResponder() = default;
    virtual QAbstractButton* answer(QMessageBox& box) = 0;
    virtual void progress_shown(ProgressDialog&) {}
};

// True while one of these boxes waits for its answer (its event loop may run other work), or a
// message waits to be shown.
bool message_box_open();

// nullptr restores the real modal boxes. Not owned.

void set_dialog_responder(DialogResponder* responder);
DialogResponder* dialog_responder();
