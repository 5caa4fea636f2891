#pragma once

#include "app/shell/kit/hover_card.h"

// A non-interactive card of radius 16, used for the sections of settings pages.
class SectionCard : public HoverCard {
    Q_OBJECT
public:
    SectionCard(QWidget* child, QMargins inset, const QString& key = {}, QWidget* parent = nullptr);
};
