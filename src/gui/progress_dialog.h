#pragma once
// The application-modal progress window shown while an operation runs: a busy indicator or a
// measured bar, and one line of text; under it, while there is something to say, a line for a
// counted wait ("Waiting for the tracker to restart: 0:32 left", with "try 5 of 20" and the
// bound of all tries when the wait is a retry's), a line for the step of the whole operation with
// the step's own time ("Step 2 of 3: restart into it and check it, 0:12 so far"), and while bytes
// move a line with their speed and the time left. Every time in it is a clock ("0:12").
//
// It has no close button of its own; a close from the window system (a title bar that shows one
// anyway, Alt+F4) is not obeyed but reported as close_requested(), for its owner to decide. Its
// owner closes it.
//
// It opens centred over its parent and keeps one width for the whole operation; the text wraps
// rather than being cut, and the window grows in height for it. Times come from tw::clock(), so
// tests drive the lines in virtual time and call tick() where the window's timer would.

#include "device/session/device_wait.h"
#include "support/clock.h"
#include "support/transfer_rate.h"

#include <QMainWindow>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>

class QLabel;

namespace Ui {
class ProgressWindow;
}

// A wait the window counts down.
struct ProgressWait {
    QString what = {};       // in the technician's words, to follow "Waiting for " ("the tracker to restart")
    tw::Seconds bound = {};  // the longest this wait lasts
    // Of a retried exchange (both from 1): the try that follows the wait, of how many; 0 when
    // the wait is no retry's.
    int attempt = 0;
    int attempts = 0;
    // The longest all the tries together take, when known.
    std::optional<tw::Seconds> all_tries_bound = std::nullopt;
};

// The device manager's report of a wait as the window counts it; `what` in the technician's words.
ProgressWait progress_wait_of(const DeviceWait& wait, const QString& what);

// A step of the whole operation.
struct ProgressStep {
    int n = 0;  // from 1
    int total = 0;
    QString what = {};  // the step's name ("restart into it and check it"); "" when not told
};

class ProgressDialog : public QMainWindow {
    Q_OBJECT
public:
    explicit ProgressDialog(QWidget* parent);
    ~ProgressDialog() override;

    void setMinimum(int minimum);
    void setMaximum(int maximum);
    void setValue(int value);
    // The text as given; while the window shows times of its own, a vague "this may take a
    // minute" is left out of what is drawn: the times say how long.
    void setLabelText(const QString& text);
    QString labelText() const;
    QString shownLabelText() const;

    // Bytes moved so far of `total`, timed by tw::clock(): feeds the speed line under the text,
    // which changes at most RATE_LINE_INTERVAL apart.
    void setTransferProgress(qint64 done, qint64 total);
    // Back to no speed line (a busy indicator again, another step).
    void clearTransferProgress();
    QString rateText() const;
    static constexpr std::chrono::milliseconds RATE_LINE_INTERVAL{250};

    // A wait starting now: counted down once a second, gone when it has run out or is cleared.
    void show_wait(const ProgressWait& wait);
    void show_wait(const QString& what, tw::Seconds bound) { show_wait(ProgressWait{.what = what, .bound = bound}); }
    void clear_wait();
    QString waitText() const;

    // The step of the whole operation; its time counts from the first report of that step.
    void set_step(const ProgressStep& step);
    void set_step(int n, int total) { set_step(ProgressStep{.n = n, .total = total}); }
    QString stepText() const;

    // Re-reads the clock for the wait and step lines; the window's one-second timer calls it.
    void tick();
    static constexpr int TICK_MS = 1000;

    // The width kept for the whole operation, whatever the texts.
    int fixedWidth() const { return _width; }
    QSize sizeHint() const override;

    Ui::ProgressWindow* ui() const { return _ui.get(); }  // the form, for `progressBar->setRange`

signals:
    // The window system asked to close the window (the user's close); the window stays.
    void close_requested();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* _add_line(const char* object_name);
    void _set_line(QLabel* line, const QString& text);
    void _show_label();
    void _fit_height();
    void _place_over_parent();
    void _update_ticking();

    std::unique_ptr<Ui::ProgressWindow> _ui;
    QLabel* _wait_label = nullptr;
    QLabel* _step_label = nullptr;
    QLabel* _rate_label = nullptr;
    int _width = 0;
    QString _label_text;
    tw::TransferRate _rate;
    std::optional<tw::Seconds> _rate_shown_at;
    ProgressWait _wait;
    std::optional<tw::Seconds> _wait_until;
    std::optional<ProgressStep> _step;
    tw::Seconds _step_started_at{};
    QTimer _ticks;
};
