#include "app/shell/kit/surface_card.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

static void surfaceCardWrapChild(QWidget* card, QWidget* child, QMargins inset)
{
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(inset);
    if (child)
        layout->addWidget(child);
}

SurfaceCard::SurfaceCard(QWidget* child, QMargins inset, double cornerRadius, std::function<void()> onTap, QWidget* parent)
    : HoverCard(cornerRadius, bool(onTap), parent)
    , m_onTap(std::move(onTap))
{
    setFill(role::of(&AppColors::surface));
    setBorder(role::of(&AppColors::border));
    surfaceCardWrapChild(this, child, inset);
    if (m_onTap)
        setFocusPolicy(Qt::StrongFocus);
}

void SurfaceCard::mouseReleaseEvent(QMouseEvent* event)
{
    if (m_onTap && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        m_onTap();
    HoverCard::mouseReleaseEvent(event);
}

void SurfaceCard::keyPressEvent(QKeyEvent* event)
{
    if (m_onTap && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Space)) {
        m_onTap();
        return;
    }
    HoverCard::keyPressEvent(event);
}
