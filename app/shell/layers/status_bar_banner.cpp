#include "app/shell/layers/status_bar_banner.h"

#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/themed_label.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

StatusBarBanner::StatusBarBanner(const Spec &spec, QWidget *parent) : RoundedBox(parent)
{
    setObjectName(spec.key);
    setFill(role::fixed(spec.fill));
    setRadius(12);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    if (spec.spinner) {
        auto *ring = new ProgressRing(role::fixed(0xFFFFFFFF), 2, this);
        ring->setFixedSize(16, 16);
        row->addWidget(ring, 0, Qt::AlignVCenter);
    }
    auto *column = new QVBoxLayout;
    column->setSpacing(4);
    auto *title = new ThemedLabel(spec.title, role::fixed(spec.textColor), 13, spec.body.isEmpty() ? 500 : 700, this);
    title->setObjectName(spec.key + QStringLiteral("_title"));
    title->setWordWrap(true);
    column->addWidget(title);
    if (!spec.body.isEmpty()) {
        auto *body = new ThemedLabel(spec.body, role::fixed(spec.textColor), 13, 400, this);
        body->setObjectName(spec.key + QStringLiteral("_body"));
        body->setWordWrap(true);
        column->addWidget(body);
    }
    row->addLayout(column, 1);
    if (!spec.actionLabel.isEmpty()) {
        auto *button = new QPushButton(spec.actionLabel, this);
        button->setObjectName(spec.actionKey);
        if (spec.action)
            connect(button, &QPushButton::clicked, this, [action = spec.action] { action(); });
        row->addWidget(button, 0, Qt::AlignVCenter);
    }
}

int StatusBarBanner::heightForWidth(int width) const
{
    return layout()->totalHeightForWidth(width);
}
