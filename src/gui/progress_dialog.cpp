#include "gui/progress_dialog.h"

#include "device/defaults.h"
#include "gui/common_dialogs.h"
#include "ui_progress_dialog.h"

ProgressDialog::ProgressDialog(QWidget* parent) : QMainWindow(parent), _ui(std::make_unique<Ui::ProgressWindow>()) {
    _ui->setupUi(this);
    // A QMainWindow with a parent is still a top-level window (Qt::Window).
    setWindowTitle(APP_NAME);
    setWindowModality(Qt::ApplicationModal);
    setFixedSize(420, 66);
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

void ProgressDialog::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (DialogResponder* responder = dialog_responder()) responder->progress_shown(*this);
}
