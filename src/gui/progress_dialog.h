#pragma once
// The application-modal progress window shown while an operation runs: a busy indicator or a
// measured bar, and one line of text. It has no close button; its owner closes it.

#include <QMainWindow>
#include <memory>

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

    Ui::ProgressWindow* ui() const { return _ui.get(); }  // the form, for `progressBar->setRange`

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::unique_ptr<Ui::ProgressWindow> _ui;
};
