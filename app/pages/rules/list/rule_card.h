#pragma once

// The bordered card of the rule screens: the surface colour with a 1-pixel border in the
// border colour, the child inside the given margin.

#include "app/shell/kit/rounded_box.h"

class RuleCard : public RoundedBox {
    Q_OBJECT
public:
    RuleCard(QWidget* child, int margin, double radius, QWidget* parent = nullptr);
    QWidget* child() const { return m_child; }

private:
    QWidget* m_child;
};
