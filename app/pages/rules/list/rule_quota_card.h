#pragma once

// How much of the account's rule quota the enabled subscriptions use: a line of figures, a
// thin bar and, when some entries are switched off, how many do not count. Warning style
// (warning icon, danger colour) from 80 % of the entry quota on, or when at most one more
// subscription may be enabled.
//
// Keys: "rule_quota_card", "rule_quota_icon", "rule_quota_text", "rule_quota_bar",
// "rule_quota_disabled".

#include "app/routing/rule_sets/rule_subscription_list_reply.h"
#include "app/shell/kit/rounded_box.h"

class RuleQuotaCard : public RoundedBox {
    Q_OBJECT
public:
    explicit RuleQuotaCard(const RuleSubscriptionUsage& usage, QWidget* parent = nullptr);

    // Enabled entries over the entry quota, within 0..1; 0 for a quota below 1.
    static double ratioOf(const RuleSubscriptionUsage& usage);
    static bool isWarning(const RuleSubscriptionUsage& usage);

    bool warning() const { return m_warning; }
    double ratio() const { return m_ratio; }

private:
    bool m_warning = false;
    double m_ratio = 0;
};
