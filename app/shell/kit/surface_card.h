#pragma once

#include "app/shell/kit/hover_card.h"

#include <functional>

// A HoverCard around a surface; interactive exactly when on tap is given.
class SurfaceCard : public HoverCard {
    Q_OBJECT
public:
    SurfaceCard(QWidget* child, QMargins inset, double cornerRadius, std::function<void()> onTap = {}, QWidget* parent = nullptr);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> m_onTap;
};
