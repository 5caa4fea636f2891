#pragma once

// The account figures the subscription, profile and home pages show, as the shell's account
// data load leaves them.

#include "app/auth/user_info.h"
#include "app/plans/account_subscription.h"
#include "app/plans/plan.h"

#include <QList>
#include <QString>

#include <optional>

struct AccountFigures {
    QList<Plan> plans;
    bool plansLoaded = false;
    bool plansFailed = false;
    std::optional<UserInfo> userInfo;
    double balance = 0; // currency units
    std::optional<qint64> planId; // none until a subscription was loaded
    bool planActive = true;
    QString planName;
    QString expiryText; // "yyyy-MM-dd" in local time; empty without an end
    double totalGb = 0; // GiB
    double usedGb = 0;
    double remainingGb = 0;
    bool userLoaded = false; // the subscription step of a load has ended

    // The plan fields from a subscription: the plan name from the list (else the record's,
    // else the id; noSubscriptionText without a plan), traffic in GiB, the end as a local date.
    void applySubscription(const AccountSubscription& subscription, const QString& noSubscriptionText);
};
