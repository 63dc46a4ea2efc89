#include "gui/progress_dialog.h"

#include "device/defaults.h"
#include "gui/common_dialogs.h"
#include "support/clock.h"
#include "ui_progress_dialog.h"

#include <QLabel>

namespace {
constexpr int HEIGHT = 66;  // without the speed line
}

ProgressDialog::ProgressDialog(QWidget* parent)
    : QMainWindow(parent), _ui(std::make_unique<Ui::ProgressWindow>()), _rate_label(new QLabel(this)) {
    _ui->setupUi(this);
    _rate_label->setObjectName(QStringLiteral("labelRate"));
    _rate_label->setVisible(false);
    _ui->verticalLayout->addWidget(_rate_label);
    // A QMainWindow with a parent is still a top-level window (Qt::Window).
    setWindowTitle(APP_NAME);
    setWindowModality(Qt::ApplicationModal);
    setFixedSize(420, HEIGHT);
    setWindowFlag(Qt::CustomizeWindowHint, true);
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    setWindowFlag(Qt::WindowMinMaxButtonsHint, false);
    _ui->progressBar->setMinimum(0);
    _ui->progressBar->setMaximum(0);
}

ProgressDialog::~ProgressDialog() = default;

void ProgressDialog::setMinimum(int minimum) { _ui->progressBar->setMinimum(minimum); }
void ProgressDialog::setMaximum(int maximum) { _ui->progressBar->setMaximum(maximum); }
void ProgressDialog::setValue(int value) { _ui->progressBar->setValue(value); }
void ProgressDialog::setLabelText(const QString& text) { _ui->label->setText(text); }
QString ProgressDialog::labelText() const { return _ui->label->text(); }

void ProgressDialog::setTransferProgress(qint64 done, qint64 total) {
    const double now = tw::clock().monotonic();
    _rate.update(done, total, now);
    if (_rate_shown_at && now - *_rate_shown_at < RATE_LINE_INTERVAL_S) return;
    const QString text = _rate.text();
    if (text.isEmpty()) return;  // not enough behind it yet; keep what is shown
    _rate_shown_at = now;
    show_rate_line(text);
}

void ProgressDialog::clearTransferProgress() {
    _rate.reset();
    _rate_shown_at.reset();
    show_rate_line({});
}

QString ProgressDialog::rateText() const { return _rate_label->text(); }

void ProgressDialog::show_rate_line(const QString& text) {
    _rate_label->setText(text);
    const bool visible = !text.isEmpty();
    if (visible == _rate_label->isVisibleTo(this)) return;
    _rate_label->setVisible(visible);
    // The window's height is fixed: make room for the line, and give it back.
    const int extra = visible ? _rate_label->sizeHint().height() + _ui->verticalLayout->spacing() : 0;
    setFixedHeight(HEIGHT + extra);
}

void ProgressDialog::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (DialogResponder* responder = dialog_responder()) responder->progress_shown(*this);
}
