// The message boxes (through the test responder and, a few, as real modal boxes closed by a
// timer) and the progress window.
#include "gui/common_dialogs.h"
#include "gui/gui_defaults.h"
#include "gui/progress_dialog.h"
#include "support/scripted_responder.h"
#include "support/test_clocks.h"
#include "ui_progress_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>

namespace {

// Runs `action` on the modal box once the box's own event loop is running.
void when_modal(std::function<void(QMessageBox&)> action) {
    // A zero timer fires only from an event loop, and the display functions block in the loop of
    // the box they open, so this has to be called before them. The action is copied into the
    // timer's lambda because it runs after this function has returned; whatever the action
    // captures by reference must live until the box has closed.
    QTimer::singleShot(0, [action] {
        // The cast gives null when no modal widget is active and also when the active one is not a
        // message box. Both cases go round again without a limit, so call this only when a box is
        // about to open.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            // The box may not be active yet; try again on the next round of the loop.
            when_modal(action);
            return;
        }
        // The action must close the box, or the display call that opened it does not return.
        action(*box);
    });
}

// Gives null when no label matches. The callers click the result directly, so the text must be the
// exact label without its mnemonic sign.
QAbstractButton* button_named(QMessageBox& box, const QString& text) {
    // QAbstractButton::text() returns a copy, so removing the '&' leaves the real label as it is.
    for (QAbstractButton* button : box.buttons())
        if (button->text().remove('&') == text) return button;
    return nullptr;
}

}  // namespace

// The window _parent is shared by all tests here, which is why those that show it hide it again
// before they end. A test without a responder has to arrange the closing of its box through
// when_modal before it makes the blocking call.
class TestDialogs : public QObject {
    Q_OBJECT

    QMainWindow _parent;

private slots:
    // No answer is queued here, yet both calls return. The boxes are recorded in call order, so
    // index 0 is the information box and index 1 the error.
    void info_and_error_boxes() {
        ScriptedResponder responder;
        display_info(&_parent, "Firmware update complete");
        display_error(&_parent, "Device not connected");
        QCOMPARE(responder.boxes.size(), 2);
        QCOMPARE(responder.boxes[0].icon, QMessageBox::Information);
        QCOMPARE(responder.boxes[0].title, QStringLiteral("Info"));
        QCOMPARE(responder.boxes[0].text, QStringLiteral("Firmware update complete"));
        QCOMPARE(responder.boxes[0].buttons, QStringList{"OK"});
        QCOMPARE(responder.boxes[1].icon, QMessageBox::Critical);
        QCOMPARE(responder.boxes[1].title, QStringLiteral("Error"));
        QCOMPARE(responder.boxes[1].text, QStringLiteral("Device not connected"));
        QCOMPARE(responder.boxes[1].buttons, QStringList{"OK"});
    }

    // An empty answer stands for dismissing the box, which has to count as a refusal just like
    // Cancel.
    void ok_cancel_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("expected");
        QTest::newRow("OK") << "OK" << true;
        QTest::newRow("Cancel") << "Cancel" << false;
        QTest::newRow("Escape") << "" << false;
    }
    void ok_cancel() {
        QFETCH(QString, answer);
        QFETCH(bool, expected);
        ScriptedResponder responder;
        // The answer must be queued first, because the call below returns only once its box has
        // been answered.
        responder.push_answer(answer);
        QCOMPARE(display_ok_cancel(&_parent, "Image already on the device. Program anyway?"), expected);
        QCOMPARE(responder.boxes.size(), 1);
        QCOMPARE(responder.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(responder.boxes[0].title, QStringLiteral("Confirm"));
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments; a list with one entry does without them.
        QCOMPARE(responder.boxes[0].buttons, (QStringList{"OK", "Cancel"}));
    }

    void choice_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("expected");  // "" for none
        QTest::newRow("first option") << "Full update"
                                      << "Full update";
        QTest::newRow("second option") << "Delta update"
                                       << "Delta update";
        QTest::newRow("Cancel") << "Cancel"
                                << "";
        QTest::newRow("Escape") << ""
                                << "";
    }
    void choice() {
        QFETCH(QString, answer);
        QFETCH(QString, expected);
        ScriptedResponder responder;
        responder.push_answer(answer);
        const auto result = display_choice(&_parent, "Choose the modem image", {"Full update", "Delta update"});
        // An empty expected text means that no option was chosen. For "Cancel" both sides are
        // false and the dereference below is skipped; for "Full update" both are true and the
        // texts are compared.
        QCOMPARE(result.has_value(), !expected.isEmpty());
        if (result) QCOMPARE(*result, expected);
        QCOMPARE(responder.boxes[0].icon, QMessageBox::Question);
        QCOMPARE(responder.boxes[0].title, QStringLiteral("Choose an option"));
        // The call passed two options; the Cancel button is added by display_choice itself and
        // comes last.
        QCOMPARE(responder.boxes[0].buttons, (QStringList{"Full update", "Delta update", "Cancel"}));
    }

    // The title is an optional last argument here: the tests above that leave it out get "Confirm"
    // and "Choose an option". The results are ignored, since no answer was queued.
    void titles_given_by_the_caller() {
        ScriptedResponder responder;
        display_ok_cancel(&_parent, "q", "Modem Update");
        display_choice(&_parent, "t", {"a"}, "Pick");
        QCOMPARE(responder.boxes[0].title, QStringLiteral("Modem Update"));
        QCOMPARE(responder.boxes[1].title, QStringLiteral("Pick"));
    }

    // An option that reads like a standard button is still an option.
    void option_named_like_a_standard_button() {
        ScriptedResponder responder;
        responder.push_answer("OK");
        // An empty result would mean that the answer had been taken for a button of the box rather
        // than for the caller's option.
        QCOMPARE(display_choice(&_parent, "t", {"OK"}), std::optional<QString>("OK"));
    }

    // The action runs inside the display_choice call, so laid_out is filled by the time that call
    // returns and can be compared after the box has closed.
    void real_box_choice_clicked() {
        QStringList laid_out;
        when_modal([&](QMessageBox& box) {
            QList<QAbstractButton*> buttons = box.buttons();
            // The order of buttons() need not be the order on screen, which Qt's layout decides by
            // role and platform. Sorting by x gives left to right; mapTo puts the positions into
            // the coordinates of the box, so they can be compared whatever widget holds the
            // buttons.
            std::sort(buttons.begin(), buttons.end(), [&box](QAbstractButton* a, QAbstractButton* b) {
                return a->mapTo(&box, QPoint()).x() < b->mapTo(&box, QPoint()).x();
            });
            for (QAbstractButton* b : buttons) laid_out << b->text().remove('&');
            QCOMPARE(box.parentWidget(), &_parent);
            QVERIFY(box.isModal());
            button_named(box, "Delta update")->click();
        });
        const auto result = display_choice(&_parent, "Choose", {"Full update", "Delta update"});
        QCOMPARE(result, std::optional<QString>("Delta update"));
        QCOMPARE(laid_out, (QStringList{"Full update", "Delta update", "Cancel"}));
    }

    void real_box_escape_data() {
        QTest::addColumn<bool>("choice");
        QTest::newRow("ok_cancel") << false;
        QTest::newRow("choice") << true;
    }
    // Both kinds of box have a Cancel button, which QMessageBox uses as its escape button; without
    // one it would ignore the key. The two functions report the refusal differently: no value for
    // a choice, false for a confirmation.
    void real_box_escape() {
        QFETCH(bool, choice);
        when_modal([](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); });
        if (choice) QCOMPARE(display_choice(&_parent, "Choose", {"a", "b"}), std::nullopt);
        else QCOMPARE(display_ok_cancel(&_parent, "Sure?"), false);
    }

    // Enter answers with the default button: OK, but Cancel where the question warns of a
    // risk; the first option of a choice.
    void real_box_enter_data() {
        // The first column selects the function that real_box_enter calls, the second holds its
        // outcome written as text, so that one comparison serves results of different types.
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("expected");
        QTest::newRow("info") << "info"
                              << "closed";
        QTest::newRow("ok_cancel") << "ok_cancel"
                                   << "OK";
        QTest::newRow("ok_cancel, a risk") << "risk"
                                           << "Cancel";
        // The options are passed in the reverse of the order used in the other tests, so this row
        // shows that the default follows the position in the list and not a certain label.
        QTest::newRow("choice") << "choice"
                                << "Delta update";
    }
    void real_box_enter() {
        QFETCH(QString, box);
        QFETCH(QString, expected);
        // The key goes to the box and not to a button, so it is the box's default button that
        // decides the answer.
        when_modal([](QMessageBox& shown) { QTest::keyClick(&shown, Qt::Key_Return); });
        // This value stays for the information box, which has no answer to report. That row passes
        // once the call returns, because returning means that Enter closed the box.
        QString result = QStringLiteral("closed");
        if (box == "info") display_info(&_parent, "Device connected");
        else if (box == "ok_cancel") result = display_ok_cancel(&_parent, "Sure?") ? "OK" : "Cancel";
        else if (box == "risk")
            result = display_ok_cancel(&_parent, "Untested. Sure?", "Confirm", QMessageBox::Cancel) ? "OK" : "Cancel";
        else result = display_choice(&_parent, "Choose", {"Delta update", "Full update"}).value_or("none");
        QCOMPARE(result, expected);
    }

    // "Show Details..." keeps the focus once clicked: Enter must still close the box, not fold
    // the details again.
    void real_box_enter_with_details_open() {
        // Tells a close by Enter from the forced close at the end of the action; display_error
        // returns after either of them.
        bool closed_by_enter = false;
        when_modal([&](QMessageBox& box) {
            QAbstractButton* details = nullptr;
            // The details button is found by its role because its label changes between showing
            // and hiding the details.
            for (QAbstractButton* button : box.buttons())
                if (box.buttonRole(button) == QMessageBox::ActionRole) details = button;
            QVERIFY(details);
            QTest::mouseClick(details, Qt::LeftButton);  // as a click does, it takes the focus first
            // A real key press reaches the widget with the focus, here the details button just
            // clicked. Sending the key straight to the box would pass by the button's own handling
            // of Enter and miss the case under test.
            QWidget* focused = box.focusWidget();
            QTest::keyClick(focused ? focused : &box, Qt::Key_Return);
            closed_by_enter = !box.isVisible();
            // If Enter only folded the details, the box would still be open and display_error
            // would block. Closing it here turns that into a failed check instead of a hang.
            if (box.isVisible()) box.done(0);
        });
        display_error(&_parent, "Firmware update failed", {.informative = {}, .details = "No response within 8 s"});
        QVERIFY(closed_by_enter);
    }

    // A message that comes while a box is open (a report handled in the box's event loop) is
    // shown after that box, not over it; a question is answered at once.
    void boxes_never_stack() {
        ScriptedResponder responder;
        QList<int> open_boxes;
        bool first = true;
        // Runs for each box shown. The first run notes one visible box and then asks for two more
        // messages; both calls return while the first box is still open. The later runs, one for
        // each waiting message, note one visible box again, which gives {1, 1, 1}. A box opened
        // over the first would be counted as 2.
        responder.while_shown = [&] {
            const QList<QMessageBox*> boxes = _parent.findChildren<QMessageBox*>();
            open_boxes << int(std::count_if(boxes.begin(), boxes.end(), [](QMessageBox* b) { return b->isVisible(); }));
            // Lets only the first run continue. Without it each box shown would ask for two more
            // and the chain would not end.
            if (!std::exchange(first, false)) return;
            display_error(&_parent, "The connection to the device was lost");
            display_info(&_parent, "Device disconnected");
            QVERIFY(message_box_open());
        };
        display_info(&_parent, "Firmware update complete");
        QCOMPARE(open_boxes, (QList<int>{1, 1, 1}));
        QStringList texts;
        // The recorded order shows that the waiting messages come out in the order in which they
        // were asked for.
        for (const auto& box : responder.boxes) texts << box.text;
        QCOMPARE(texts, (QStringList{"Firmware update complete", "The connection to the device was lost",
                                     "Device disconnected"}));
        // The open state has to end with the last waiting box, not just with the first one.
        QVERIFY(!message_box_open());
    }

    void real_box_ok_and_line_break() {
        QString shown;
        int label_height = 0, line_height = 0;
        // The text and the sizes are copied out while the box is open, and compared after
        // display_error has returned. The label is looked up by the object name that Qt gives to
        // the main text of a message box.
        when_modal([&](QMessageBox& box) {
            auto* label = box.findChild<QLabel*>("qt_msgbox_label");
            QVERIFY(label);
            shown = label->text();
            label_height = label->sizeHint().height();
            line_height = label->fontMetrics().lineSpacing();
            QCOMPARE(box.windowTitle(), QStringLiteral("Error"));
            button_named(box, "OK")->click();
        });
        display_error(&_parent, "Could not read the selected modem firmware file:\n/tmp/mfw.zip");
        QCOMPARE(shown, QStringLiteral("Could not read the selected modem firmware file:\n/tmp/mfw.zip"));
        // A label that folded the line break into a space could fit on one line. With a line
        // spacing of 16 pixels, for example, the hint must be at least 32.
        QVERIFY2(label_height >= 2 * line_height, "the message should take two lines");
    }

    void progress_window_fresh() {
        ProgressDialog dialog(&_parent);
        QVERIFY(dialog.isWindow());
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.windowTitle(), APP_NAME);
        QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
        // Equal minimum and maximum sizes are what keeps the user from resizing the window.
        QCOMPARE(dialog.minimumSize(), QSize(420, 66));
        QCOMPARE(dialog.maximumSize(), QSize(420, 66));
        const Qt::WindowFlags flags = dialog.windowFlags();
        // With this hint Qt leaves out its default title bar buttons, so the ones tested below are
        // absent unless asked for.
        QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
        QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QProgressBar* bar = dialog.ui()->progressBar;
        // A range from 0 to 0 is how QProgressBar shows that it is busy without a known end; -1 is
        // its value before one has been set.
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 0);
        QCOMPARE(bar->value(), -1);
        QCOMPARE(dialog.labelText(), QStringLiteral("TextLabel"));
        QCOMPARE(dialog.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    }

    // A fresh window is busy, so a maximum turns it into a measured bar, and a range of 0 to 0
    // turns it back. The range is reset on the inner bar directly, after which the dialog's own
    // setters must still reach that bar.
    void progress_window_measured_then_busy_again() {
        ProgressDialog dialog(&_parent);
        dialog.setMaximum(1000);
        dialog.setValue(250);
        QCOMPARE(dialog.ui()->progressBar->value(), 250);
        dialog.setLabelText("Uploading image");
        QCOMPARE(dialog.ui()->label->text(), QStringLiteral("Uploading image"));
        dialog.ui()->progressBar->setRange(0, 0);
        QCOMPARE(dialog.ui()->progressBar->minimum(), 0);
        QCOMPARE(dialog.ui()->progressBar->maximum(), 0);
        dialog.setMinimum(5);
        QCOMPARE(dialog.ui()->progressBar->minimum(), 5);
    }

    // The speed line under the text: shown once there is a rate, at most four changes a second,
    // and gone again (with the extra height) when cleared.
    void progress_window_speed_line() {
        tw::VirtualClock clock;
        // Declared after the clock and before the dialog, so the dialog is destroyed first and the
        // clock last.
        const tw::InstalledClock installed(clock);
        ProgressDialog dialog(&_parent);
        auto* line = dialog.findChild<QLabel*>("labelRate");
        QVERIFY(line);
        // The dialog is not shown in this test, so isVisible() would be false for every child.
        // isVisibleTo() tells whether the line would appear if the dialog were shown.
        QVERIFY(!line->isVisibleTo(&dialog));
        // Takes an absolute time and advances the clock by the difference, so the times below read
        // as a schedule. They must not go backwards.
        auto at = [&](double t, qint64 done) {
            clock.advance(tw::Seconds(t) - clock.now());
            dialog.setTransferProgress(done, 640 * 1024);
        };
        at(100.0, 0);
        // 8 KiB in 0.2 s would already give 40 KiB/s, but so short a span is not used for a rate.
        at(100.2, 8 * 1024);
        QCOMPARE(dialog.rateText(), QString());  // too early to tell
        // 32 KiB in 1.0 s is 32.0 KiB/s; the remaining 608 KiB of 640 then take 19 s.
        at(101.0, 32 * 1024);
        QCOMPARE(dialog.rateText(), QString("32.0 KiB/s, about 0:19 left"));
        QVERIFY(line->isVisibleTo(&dialog));
        QVERIFY(dialog.height() > 66);
        // The window has grown for the line, but its height is still fixed at the new value.
        QCOMPARE(dialog.minimumHeight(), dialog.maximumHeight());
        at(101.2, 48 * 1024);  // within a quarter second of the last change: kept
        QCOMPARE(dialog.rateText(), QString("32.0 KiB/s, about 0:19 left"));
        // Now 0.3 s after the last change, so the text may move. 64 KiB in 1.3 s is 49.2 KiB/s,
        // and the remaining 576 KiB take 11.7 s, shown as 0:12.
        at(101.3, 64 * 1024);
        QCOMPARE(dialog.rateText(), QString("49.2 KiB/s, about 0:12 left"));
        dialog.clearTransferProgress();
        QCOMPARE(dialog.rateText(), QString());
        QVERIFY(!line->isVisibleTo(&dialog));
        QCOMPARE(dialog.minimumSize(), QSize(420, 66));
        QCOMPARE(dialog.maximumSize(), QSize(420, 66));
        // Had the old start been kept, 70 KiB in 2.0 s would show a rate here. After the clear
        // this is a first sample with nothing to measure against.
        at(102.0, 70 * 1024);  // measured afresh after a clear
        QCOMPARE(dialog.rateText(), QString());
    }

    // Unlike the message boxes, show() does not block, so the checks can follow it directly. The
    // label is set before show() because the responder is expected to have recorded exactly that
    // text.
    void progress_window_blocks_other_windows() {
        ScriptedResponder responder;
        _parent.show();
        ProgressDialog dialog(&_parent);
        dialog.setLabelText("Connecting");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(QApplication::activeModalWidget(), &dialog);
        QCOMPARE(responder.progress_labels, QStringList{"Connecting"});
        dialog.close();
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        _parent.hide();
    }

    // A failure box keeps its fixed text; the cause goes under it and behind "Show Details...".
    void failure_box_names_its_cause() {
        QString text, informative, details;
        bool has_details_button = false;
        when_modal([&](QMessageBox& box) {
            text = box.text();
            informative = box.informativeText();
            details = box.detailedText();
            // The button is looked for while the box is open. Its label is matched by its
            // beginning, so the dots at the end do not matter.
            const QList<QPushButton*> buttons = box.findChildren<QPushButton*>();
            has_details_button = std::any_of(buttons.begin(), buttons.end(), [](QPushButton* b) {
                return b->text().remove('&').startsWith("Show Details");
            });
            button_named(box, "OK")->click();
        });
        display_error(&_parent, "Failed to connect to device",
                      {.informative = "Permission denied on /dev/ttyUSB0.", .details = "open: Permission denied"});
        QCOMPARE(text, QStringLiteral("Failed to connect to device"));
        QCOMPARE(informative, QStringLiteral("Permission denied on /dev/ttyUSB0."));
        QCOMPARE(details, QStringLiteral("open: Permission denied"));
        QVERIFY(has_details_button);

        // No cause beyond the text: no details either.
        ScriptedResponder responder;
        // The responder is created only now, because the first half needs a real box for
        // when_modal. An empty cause must leave both extra texts empty and OK as the single
        // button.
        display_error(&_parent, "Something went wrong. Please try again", {});
        QCOMPARE(responder.boxes.size(), 1);
        QCOMPARE(responder.boxes[0].informative, QString());
        QCOMPARE(responder.boxes[0].details, QString());
        QCOMPARE(responder.boxes[0].buttons, QStringList{"OK"});
    }

    // One argument carries both states: a reason disables the button and becomes its tooltip, an
    // empty one enables it. The second call must also clear the tooltip, or a usable button would
    // still say why it cannot be used.
    void disabled_button_says_why() {
        QPushButton button;
        enable_with_reason(&button, "No tracker connected");
        QVERIFY(!button.isEnabled());
        QCOMPARE(button.toolTip(), "No tracker connected");
        enable_with_reason(&button, {});
        QVERIFY(button.isEnabled());
        QCOMPARE(button.toolTip(), QString());
    }

    // The wait line counts down with the clock, whole seconds rounded up, and goes when the wait
    // is over; the step line shows the time since the step began.
    void progress_window_counts_waits_and_steps_in_virtual_time() {
        tw::VirtualClock clock;
        const tw::InstalledClock installed(clock);
        // Starts away from zero, so a text computed from the absolute time instead of the time
        // elapsed would show.
        clock.advance(500.0);
        ProgressDialog dialog(&_parent);
        auto* wait_line = dialog.findChild<QLabel*>("labelWait");
        auto* step_line = dialog.findChild<QLabel*>("labelStep");
        QVERIFY(wait_line && step_line);
        QVERIFY(!wait_line->isVisibleTo(&dialog) && !step_line->isVisibleTo(&dialog));
        const int height_without = dialog.height();

        // Time passes between building the window and starting the step. The step must still read
        // 0:00, which shows that it counts from set_step and not from the construction.
        clock.advance(12.0);
        dialog.set_step(2, 3);
        dialog.show_wait("the tracker to restart", std::chrono::seconds(40));
        QCOMPARE(dialog.waitText(), "Waiting for the tracker to restart: 0:40 left");
        QCOMPARE(dialog.stepText(), "Step 2 of 3, 0:00 so far");
        QVERIFY(wait_line->isVisibleTo(&dialog) && step_line->isVisibleTo(&dialog));
        QVERIFY(dialog.height() > height_without);
        QCOMPARE(dialog.minimumHeight(), dialog.maximumHeight());

        // The advances add up to 0.4, 8.0, 39.5 and 60.5 s. Of the 40 s wait that leaves 39.6,
        // 32.0 and 0.5 s, rounded up to 40, 32 and 1, and in the last row nothing. The step time
        // is rounded down instead: 39.5 s reads 0:39 and 60.5 s reads 1:00.
        const struct {
            double advance;
            const char* wait;
            const char* step;
        } ticks[] = {
            {0.4, "Waiting for the tracker to restart: 0:40 left", "Step 2 of 3, 0:00 so far"},
            {7.6, "Waiting for the tracker to restart: 0:32 left", "Step 2 of 3, 0:08 so far"},
            {31.5, "Waiting for the tracker to restart: 0:01 left", "Step 2 of 3, 0:39 so far"},
            {21.0, "", "Step 2 of 3, 1:00 so far"},
        };
        for (const auto& tick : ticks) {
            clock.advance(tick.advance);
            // The test calls tick() itself after each move of the clock, so the texts are brought
            // up to date without real waiting.
            dialog.tick();
            QCOMPARE(dialog.waitText(), QString(tick.wait));
            QCOMPARE(dialog.stepText(), QString(tick.step));
        }
        QVERIFY(!wait_line->isVisibleTo(&dialog));

        dialog.show_wait("the next attempt", std::chrono::seconds(3));
        QCOMPARE(dialog.waitText(), "Waiting for the next attempt: 0:03 left");
        // Ends a wait early: the full 3 s are still left, so it is the call and not the clock that
        // empties the line.
        dialog.clear_wait();
        QCOMPARE(dialog.waitText(), QString());
    }

    // One width for the whole operation, whatever its texts; a long text wraps and the window
    // grows in height, so nothing is cut.
    void progress_window_keeps_its_width_and_shows_all_text() {
        ScriptedResponder responder;
        ProgressDialog dialog(&_parent);
        const int width = dialog.width();
        QCOMPARE(width, dialog.fixedWidth());
        dialog.setLabelText("Connecting");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QString long_text =
            "Verifying firmware... this may take a minute, and on older firmware the tracker restarts twice "
            "before it answers again";
        // A short text, a long one and a short one again: the last round shows that the window
        // also keeps its width after the long text has gone.
        for (const QString& text :
             {QStringLiteral("Verifying firmware... this may take a minute"), long_text, QStringLiteral("Done")}) {
            dialog.setLabelText(text);
            dialog.adjustSize();  // what the window's owner does after every change
            // Would widen the window if the size hint followed the length of the text. The events
            // are processed next so that pending layout work is done before the sizes are read.
            dialog.setMinimumWidth(dialog.sizeHint().width());
            QCoreApplication::processEvents();
            QCOMPARE(dialog.width(), width);
            QLabel* label = dialog.ui()->label;
            // heightForWidth() is the height the wrapped text needs at the label's present width;
            // a smaller label would cut lines off. The text is given as the message to tell which
            // round failed.
            QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(text));
            QVERIFY(label->width() <= width);
        }
        dialog.close();
    }

    void progress_window_opens_centred_over_its_parent() {
        ScriptedResponder responder;
        _parent.setGeometry(60, 80, 600, 500);
        _parent.show();
        // The parent has to be on screen before the dialog opens, since its frame is the reference
        // for the centring.
        QVERIFY(QTest::qWaitForWindowExposed(&_parent));
        ProgressDialog dialog(&_parent);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QPoint offset = dialog.frameGeometry().center() - _parent.frameGeometry().center();
        // Allows for rounding when odd sizes are halved. The horizontal and vertical distances are
        // added: an offset of (1, -1) gives 2 and passes, (2, 1) gives 3 and fails.
        QVERIFY2(offset.manhattanLength() <= 2, qPrintable(QStringLiteral("%1,%2").arg(offset.x()).arg(offset.y())));
        dialog.close();
        _parent.hide();
    }

    // Busy must not look like done: a short block on an empty groove, where a full bar is
    // highlight from end to end.
    void busy_indicator_is_not_a_full_bar() {
        // Returns the part of one pixel row, at mid height, that has the highlight colour, from 0
        // to 1. grab() renders the bar without the dialog being shown.
        const auto highlighted_share = [](QProgressBar& bar) {
            const QImage image = bar.grab().toImage();
            const QColor highlight = bar.palette().color(QPalette::Highlight);
            int lit = 0;
            const int y = image.height() / 2;
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // The differences of the three channels are added, so slight shading still counts
                // as highlight: 19 in each gives 57 and counts, 20 in each gives 60 and does not.
                if (std::abs(c.red() - highlight.red()) + std::abs(c.green() - highlight.green()) +
                        std::abs(c.blue() - highlight.blue()) <
                    60)
                    ++lit;
            }
            return double(lit) / image.width();
        };
        ProgressDialog dialog(&_parent);
        QProgressBar* bar = dialog.ui()->progressBar;
        bar->resize(400, 24);
        QCOMPARE(bar->maximum(), 0);
        const double busy = highlighted_share(*bar);
        // The lower bound requires that a block is drawn at all, the upper one that it stays
        // clearly short of full.
        QVERIFY2(busy > 0.05 && busy < 0.4, qPrintable(QString::number(busy)));
        bar->setRange(0, 100);
        bar->setValue(100);
        QVERIFY2(highlighted_share(*bar) > 0.9, "the measure itself must see a full bar");
        // Going back to busy from a full bar must not leave the bar filled.
        bar->setRange(0, 0);
        QVERIFY(highlighted_share(*bar) < 0.4);
    }
};

// Widgets need a QApplication, which this macro creates; the guiless variant would not do here.
QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
