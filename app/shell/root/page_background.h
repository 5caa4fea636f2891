#pragma once

// The backdrop of both shell layouts: the background colour with a soft radial glow above
// the top right corner (the accent in the dark theme, a fixed blue in the light one).

#include <QWidget>

class PageBackground : public QWidget {
    Q_OBJECT
public:
    explicit PageBackground(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
