#include "app/shell/layers/status_bar_banner.h"

#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/themed_label.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

StatusBarBanner::StatusBarBanner(const Setup& setup, QWidget* parent)
    : RoundedBox(parent)
{
    setObjectName(setup.key);
    setFill(role::fixed(setup.fill));
    setRadius(12);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    if (setup.spinner) {
        auto* ring = new ProgressRing(role::fixed(0xFFFFFFFF), 2, this);
        ring->setFixedSize(16, 16);
        row->addWidget(ring, 0, Qt::AlignVCenter);
    }
    if (setup.icon) {
        auto* icon = new IconView(setup.icon, 20, role::fixed(setup.textColor), this);
        icon->setObjectName(setup.key + QStringLiteral("_icon"));
        row->addWidget(icon, 0, Qt::AlignVCenter);
    }
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* title = new ThemedLabel(setup.title, role::fixed(setup.textColor), 13, setup.body.isEmpty() ? 500 : 700, this);
    title->setObjectName(setup.key + QStringLiteral("_title"));
    title->setWordWrap(true);
    column->addWidget(title);
    if (!setup.body.isEmpty()) {
        auto* body
            = new ThemedLabel(setup.body, role::fixed(setup.bodyColor ? setup.bodyColor : setup.textColor), setup.bodySize, 400, this);
        body->setObjectName(setup.key + QStringLiteral("_body"));
        body->setWordWrap(true);
        column->addWidget(body);
    }
    row->addLayout(column, 1);
    if (!setup.actionLabel.isEmpty()) {
        auto* button = new QPushButton(setup.actionLabel, this);
        button->setObjectName(setup.actionKey);
        if (setup.action)
            connect(button, &QPushButton::clicked, this, [action = setup.action] { action(); });
        row->addWidget(button, 0, Qt::AlignVCenter);
    }
}

int StatusBarBanner::heightForWidth(int width) const
{
    return layout()->totalHeightForWidth(width);
}
