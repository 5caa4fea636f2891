#pragma once

// The kit's on/off switch: a rounded track with a round knob, the accent while on. It is a
// QCheckBox underneath, so callers keep its checked state, its toggled signal and its key.
//
// Threads: main thread.

#include <QCheckBox>

class AppSwitch : public QCheckBox {
    Q_OBJECT
public:
    explicit AppSwitch(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;
};
