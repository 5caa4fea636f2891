#include "app/presenters/account_figures.h"

#include "app/runtime/data_size.h"

#include <QDateTime>

void AccountFigures::applySubscription(const AccountSubscription& subscription, const QString& noSubscriptionText)
{
    planId = subscription.planId;
    planActive = subscription.isActive();
    totalGb = double(subscription.total) / kBytesPerGiB;
    usedGb = double(subscription.upload + subscription.download) / kBytesPerGiB;
    remainingGb = std::max(totalGb - usedGb, 0.0);
    if (subscription.planId != 0) {
        const auto plan = std::find_if(plans.cbegin(), plans.cend(), [&](const Plan& p) { return p.id == subscription.planId; });
        if (plan != plans.cend())
            planName = plan->name;
        else
            planName = subscription.planName.value_or(QString::number(subscription.planId));
    } else {
        planName = noSubscriptionText;
    }
    if (subscription.expiresAt < 1)
        expiryText.clear();
    else
        expiryText = QDateTime::fromSecsSinceEpoch(subscription.expiresAt).toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd"));
}
