#include "app/shell/kit/section_card.h"

#include <QVBoxLayout>

static void wrapChild(QWidget* card, QWidget* child, QMargins inset)
{
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(inset);
    if (child)
        layout->addWidget(child);
}

SectionCard::SectionCard(QWidget* child, QMargins inset, const QString& key, QWidget* parent)
    : HoverCard(16, false, parent)
{
    if (!key.isEmpty())
        setObjectName(key);
    setFill(role::of(&AppColors::surface));
    setBorder(role::of(&AppColors::border));
    wrapChild(this, child, inset);
}
