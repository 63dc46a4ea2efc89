#pragma once
// The progress window's bar. A range of 0 to 0 means "busy": Fusion paints that as a full bar
// with moving stripes, which reads as 100 %. This bar paints busy as a short block sweeping
// across an empty groove instead, and a measured range as usual.

#include <QProgressBar>
#include <QTimer>
#include <chrono>

class BusyBar : public QProgressBar {
    Q_OBJECT
public:
    explicit BusyBar(QWidget* parent = nullptr);

    bool is_busy() const { return minimum() == 0 && maximum() == 0; }
    // Where the busy block is drawn now, inside the bar's contents.
    QRect busy_block() const;
    static constexpr int BLOCK_PERCENT = 25;  // of the groove's width
    static constexpr std::chrono::milliseconds FRAME{40};
    static constexpr int FRAMES_PER_SWEEP = 50;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void _follow_range();

    QTimer _frames;
    int _frame = 0;
};
