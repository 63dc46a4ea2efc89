#pragma once
// The application-modal progress window shown while an operation runs: a busy indicator or a
// measured bar, and one line of text; under it, while there is something to say, a line for a
// counted wait ("Waiting for the tracker to restart: 32 s"), a line for the step of the whole
// operation with the time since it began ("Step 2 of 3 (1 min 12 s)"), and while bytes move a
// line with their speed and the time left. It has no close button; its owner closes it.
//
// It opens centred over its parent and keeps one width for the whole operation; the text wraps
// rather than being cut, and the window grows in height for it. Times come from tw::clock(), so
// tests drive the lines in virtual time and call tick() where the window's timer would.

#include "support/transfer_rate.h"

#include <QMainWindow>
#include <QTimer>
#include <memory>
#include <optional>

class QLabel;

namespace Ui {
class ProgressWindow;
}

class ProgressDialog : public QMainWindow {
    Q_OBJECT
public:
    explicit ProgressDialog(QWidget* parent);
    ~ProgressDialog() override;

    void setMinimum(int minimum);
    void setMaximum(int maximum);
    void setValue(int value);
    void setLabelText(const QString& text);
    QString labelText() const;

    // Bytes moved so far of `total`, timed by tw::clock(): feeds the speed line under the text,
    // which changes at most RATE_LINE_INTERVAL_S apart.
    void setTransferProgress(qint64 done, qint64 total);
    // Back to no speed line (a busy indicator again, another step).
    void clearTransferProgress();
    QString rateText() const;
    static constexpr double RATE_LINE_INTERVAL_S = 0.25;

    // A wait of `seconds` starting now for `what` ("the tracker to restart"): counted down once a
    // second, gone when it has run out or is cleared.
    void show_wait(const QString& what, double seconds);
    void clear_wait();
    QString waitText() const;

    // Step `n` of `total` of the whole operation (both from 1), shown with the time since the
    // window was made (the operation's start).
    void set_step(int n, int total);
    QString stepText() const;

    // Re-reads the clock for the wait and step lines; the window's one-second timer calls it.
    void tick();
    static constexpr int TICK_MS = 1000;

    // The width kept for the whole operation, whatever the texts.
    int fixedWidth() const { return _width; }
    QSize sizeHint() const override;

    Ui::ProgressWindow* ui() const { return _ui.get(); }  // the form, for `progressBar->setRange`

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLabel* add_line(const char* object_name);
    void set_line(QLabel* line, const QString& text);
    void fit_height();
    void place_over_parent();
    void update_ticking();

    std::unique_ptr<Ui::ProgressWindow> _ui;
    QLabel* _wait_label;
    QLabel* _step_label;
    QLabel* _rate_label;
    int _width = 0;
    tw::TransferRate _rate;
    std::optional<double> _rate_shown_at;
    double _started_at;
    QString _wait_what;
    std::optional<double> _wait_until;
    std::optional<std::pair<int, int>> _step;
    QTimer _ticks;
};
