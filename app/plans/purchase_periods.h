#pragma once

// The periods a plan is bought for, named by the plan's price keys ("month_price" …
// "onetime_price", "reset_price" for a traffic reset of the current plan, "fixed_shop" for a
// fixed-price plan), their prices, and the reduced plan reading the plan store falls back to.

#include "app/plans/plan.h"

#include <QString>
#include <QStringList>

#include <optional>

// The periods offered at checkout, in display order: "fixed_shop" alone for a fixed-price plan
// (when its fixed price is not negative); else each period with a price above 0, then
// "reset_price" for the account's current, active plan when its reset price is not negative.
QStringList availablePeriods(const Plan& plan, std::optional<qint64> currentPlanId, bool subscriptionActive);

// The price of a period in cents; "fixed_shop" is the fixed price; a missing price counts as 0.
qint64 periodPriceCents(const Plan& plan, const QString& period);

// The first of month … one-time whose price is above 0, with that price; ("month_price", 0)
// when none is.
struct HeadlinePrice {
    QString period;
    qint64 cents = 0;
};
HeadlinePrice headlinePrice(const Plan& plan);

// The reduced plan: id, name (empty when absent), transfer_enable, content as is, the seven
// period prices and reset_price. ApiFormatError for a value of another JSON type.
Plan planFromJsonFallback(const Json& item);
