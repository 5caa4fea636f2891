#include "app/pages/rules/list/rule_card.h"

#include <QVBoxLayout>

RuleCard::RuleCard(QWidget* child, int margin, double radius, QWidget* parent)
    : RoundedBox(parent)
    , m_child(child)
{
    setFill(role::of(&AppColors::surface));
    setBorder(role::of(&AppColors::border), 1.0);
    setRadius(radius);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margin, margin, margin, margin);
    child->setParent(this);
    layout->addWidget(child);
}
