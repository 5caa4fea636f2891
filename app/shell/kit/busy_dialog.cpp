#include "app/shell/kit/busy_dialog.h"

#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"

#include <QVBoxLayout>

BusyDialog::BusyDialog(const QString& message, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("busy_dialog"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* badge = new RoundedBox(this);
    badge->setFixedSize(64, 64);
    badge->setRadius(32);
    badge->setFill(role::atPercent(&AppColors::info, 10));
    badge->setBorder(role::atPercent(&AppColors::info, 35));
    auto* ring = new ProgressRing(role::of(&AppColors::info), 2, badge);
    ring->setGeometry(18, 18, 28, 28);
    column->addWidget(badge, 0, Qt::AlignHCenter);
    column->addSpacing(20);
    auto* label = new ThemedLabel(message, role::of(&AppColors::textPrimary), 20, 700, this);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    column->addWidget(label);
}

ModalRoute* showBusyDialog(const QWidget* context, const QString& message)
{
    return showAppDialog(context, new BusyDialog(message), false).route;
}
