#pragma once
// The application-modal progress window shown while an operation runs: a busy indicator or a
// measured bar, and one line of text; while bytes move, a second line with their speed and the
// time left. It has no close button; its owner closes it.

#include "support/transfer_rate.h"

#include <QMainWindow>
#include <memory>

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

    Ui::ProgressWindow* ui() const { return _ui.get(); }  // the form, for `progressBar->setRange`

protected:
    void showEvent(QShowEvent* event) override;

private:
    void show_rate_line(const QString& text);

    std::unique_ptr<Ui::ProgressWindow> _ui;
    QLabel* _rate_label;
    tw::TransferRate _rate;
    std::optional<double> _rate_shown_at;
};
