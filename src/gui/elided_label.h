#pragma once
// A one-line label that never asks for more width than a few characters: when its text does not
// fit, it shows the text cut with "…" and tells the whole text in its tooltip (or the tooltip its
// owner gave it). For texts from outside that can be any length (a port path, a serial number)
// in a row that must fit a small screen.

#include <QLabel>

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    // True while the text is shown cut.
    bool isElided() const;
    // What is drawn: the text, or its cut form when it does not fit.
    QString shownText() const;

    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int _inset() const;
    int _text_width() const;
};
