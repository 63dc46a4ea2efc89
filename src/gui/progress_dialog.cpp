#include "gui/progress_dialog.h"

#include "gui/common_dialogs.h"
#include "gui/gui_defaults.h"
#include "gui/plain_text.h"
#include "gui/window_fit.h"
#include "support/clock.h"
#include "support/duration_text.h"
#include "ui_progress_dialog.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QShowEvent>
#include <algorithm>

namespace {
constexpr int DESIGN_WIDTH = 420;
constexpr int DESIGN_HEIGHT = 66;  // the bar and one line of text
// Room for the operations' usual texts ("(1/2 - Device Firmware) - Uploading firmware") on one
// line, so that a larger font widens the window once, at its making; longer texts wrap.
constexpr int TEXT_CHARS = 48;

// The operations' hint of a long wait, said before the window could count: beside a countdown
// or a step's clock it only misleads ("a minute" beside "0:05 left").
const QString VAGUE_HINT = QStringLiteral(" this may take a minute");

// Whole seconds still to come of a deadline; never "0:00" while it runs.
QString left_until(tw::Seconds deadline, tw::Seconds now) { return tw::clock_text(deadline - now, tw::Rounding::Up); }
}  // namespace

ProgressDialog::ProgressDialog(QWidget* parent) : QMainWindow(parent), _ui(std::make_unique<Ui::ProgressWindow>()) {
    _ui->setupUi(this);
    _label_text = _ui->label->text();
    _wait_label = _add_line("labelWait");
    _step_label = _add_line("labelStep");
    _rate_label = _add_line("labelRate");
    make_labels_plain(this);  // the operations' texts quote devices and files
    // A QMainWindow with a parent is still a top-level window (Qt::Window).
    setWindowTitle(APP_NAME);
    setWindowModality(Qt::ApplicationModal);
    const QMargins margins = _ui->verticalLayout->contentsMargins();
    _width = std::max(DESIGN_WIDTH, fontMetrics().averageCharWidth() * TEXT_CHARS + margins.left() + margins.right());
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        _width = std::min(_width, screen->availableGeometry().width());
    setFixedWidth(_width);
    _fit_height();
    setWindowFlag(Qt::CustomizeWindowHint, true);
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    setWindowFlag(Qt::WindowMinMaxButtonsHint, false);
    _ui->progressBar->setMinimum(0);
    _ui->progressBar->setMaximum(0);
    _ticks.setInterval(TICK_MS);
    connect(&_ticks, &QTimer::timeout, this, &ProgressDialog::tick);
}

ProgressDialog::~ProgressDialog() = default;

QLabel* ProgressDialog::_add_line(const char* object_name) {
    auto* line = new QLabel(this);
    line->setObjectName(QLatin1String(object_name));
    line->setWordWrap(true);
    line->setVisible(false);
    _ui->verticalLayout->addWidget(line);
    return line;
}

void ProgressDialog::setMinimum(int minimum) { _ui->progressBar->setMinimum(minimum); }
void ProgressDialog::setMaximum(int maximum) { _ui->progressBar->setMaximum(maximum); }
void ProgressDialog::setValue(int value) { _ui->progressBar->setValue(value); }
void ProgressDialog::setLabelText(const QString& text) {
    _label_text = text;
    _show_label();
}
QString ProgressDialog::labelText() const { return _label_text; }
QString ProgressDialog::shownLabelText() const { return _ui->label->text(); }

void ProgressDialog::_show_label() {
    QString shown = _label_text;
    if (_wait_until || _step) shown.remove(VAGUE_HINT);
    if (shown == _ui->label->text()) return;
    _ui->label->setText(shown);
    _fit_height();
}

void ProgressDialog::setTransferProgress(qint64 done, qint64 total) {
    const tw::Seconds now = tw::clock().now();
    _rate.update(done, total, now);
    if (_rate_shown_at && now - *_rate_shown_at < RATE_LINE_INTERVAL) return;
    const QString text = _rate.text();
    if (text.isEmpty()) return;  // not enough behind it yet; keep what is shown
    _rate_shown_at = now;
    _set_line(_rate_label, text);
}

void ProgressDialog::clearTransferProgress() {
    _rate.reset();
    _rate_shown_at.reset();
    _set_line(_rate_label, {});
}

QString ProgressDialog::rateText() const { return _rate_label->text(); }

ProgressWait progress_wait_of(const DeviceWait& wait, const QString& what) {
    ProgressWait shown{.what = what, .bound = wait.bound};
    if (wait.attempts > 0) {
        // The device manager tells the try that has just gone unanswered; the window, the next.
        shown.attempt = std::min(wait.attempt + 1, wait.attempts);
        shown.attempts = wait.attempts;
        if (wait.step_bound > std::chrono::milliseconds::zero()) shown.all_tries_bound = wait.step_bound;
    }
    return shown;
}

void ProgressDialog::show_wait(const ProgressWait& wait) {
    _wait = wait;
    _wait_until = tw::clock().now() + wait.bound;
    tick();
}

void ProgressDialog::clear_wait() {
    _wait_until.reset();
    tick();
}

QString ProgressDialog::waitText() const { return _wait_label->text(); }

void ProgressDialog::set_step(const ProgressStep& step) {
    if (!_step || _step->n != step.n || _step->total != step.total) _step_started_at = tw::clock().now();
    _step = step;
    tick();
}

QString ProgressDialog::stepText() const { return _step_label->text(); }

void ProgressDialog::tick() {
    const tw::Seconds now = tw::clock().now();
    if (_wait_until && *_wait_until <= now) _wait_until.reset();
    QString wait;
    if (_wait_until) {
        wait = QStringLiteral("Waiting for %1: %2 left").arg(_wait.what, left_until(*_wait_until, now));
        QStringList tries;
        if (_wait.attempt > 0 && _wait.attempts > 0)
            tries << QStringLiteral("try %1 of %2").arg(_wait.attempt).arg(_wait.attempts);
        if (_wait.attempts > 0 && _wait.all_tries_bound)
            tries << QStringLiteral("at most %1 for all tries")
                         .arg(tw::clock_text(*_wait.all_tries_bound, tw::Rounding::Up));
        if (!tries.isEmpty()) wait += QStringLiteral(" (%1)").arg(tries.join(QStringLiteral(", ")));
    }
    _set_line(_wait_label, wait);
    QString step;
    if (_step) {
        step = QStringLiteral("Step %1 of %2").arg(_step->n).arg(_step->total);
        if (!_step->what.isEmpty()) step += QStringLiteral(": ") + _step->what;
        step += QStringLiteral(", %1 so far").arg(tw::clock_text(now - _step_started_at, tw::Rounding::Down));
    }
    _set_line(_step_label, step);
    _show_label();
    _update_ticking();
}

void ProgressDialog::_update_ticking() {
    const bool needed = _wait_until.has_value() || _step.has_value();
    if (needed && !_ticks.isActive()) _ticks.start();
    else if (!needed) _ticks.stop();
}

void ProgressDialog::_set_line(QLabel* line, const QString& text) {
    if (line->text() == text && line->isVisibleTo(this) == !text.isEmpty()) return;
    line->setText(text);
    line->setVisible(!text.isEmpty());
    _fit_height();
}

// The width stays; the height follows the wrapped texts, so nothing is cut.
void ProgressDialog::_fit_height() {
    _ui->verticalLayout->invalidate();
    const int height = std::max(DESIGN_HEIGHT, _ui->verticalLayout->totalHeightForWidth(_width));
    if (height != minimumHeight() || height != maximumHeight()) setFixedHeight(height);
}

QSize ProgressDialog::sizeHint() const { return {_width, height()}; }

void ProgressDialog::_place_over_parent() {
    const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    QRect frame = frameGeometry();
    if (owner && owner->isVisible()) {
        frame.moveCenter(owner->frameGeometry().center());
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        frame.moveCenter(screen->availableGeometry().center());
    }
    const QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) frame = fit_into(frame, screen->availableGeometry());
    move(frame.topLeft());
}

void ProgressDialog::closeEvent(QCloseEvent* event) {
    // The owner's own close() is obeyed; the window system's is a request (the window would
    // otherwise be gone for good while the operation runs on).
    if (event->spontaneous()) {
        event->ignore();
        emit close_requested();
        return;
    }
    QMainWindow::closeEvent(event);
}

void ProgressDialog::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) _place_over_parent();
    QMainWindow::showEvent(event);
    if (DialogResponder* responder = dialog_responder()) responder->progress_shown(*this);
}
