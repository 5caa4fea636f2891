#pragma once

// The airport's default rule groups on the rules list page: a collapsible card whose header
// sums them up (count, rules, how many are on) and whose rows open, switch or copy a group.
// The card only shows and reports; the page does the work.
//
// Keys: "airport_default_rules_card", "airport_default_rules_expansion" (the header that
// expands it), "airport_default_rules_summary", "airport_default_rules_body", per group
// "airport_default_group_" + key with "_details", "_count", "_copy" and "_switch".
//
// Threads: main thread.

#include "app/pages/rules/list/rule_card.h"
#include "app/routing/rule_sets/rule_subscription.h"

#include <QSet>

#include <functional>

class AppLocalizations;

class AirportDefaultRulesCard : public RuleCard {
    Q_OBJECT
public:
    struct Inputs {
        RuleSubscriptionList groups;
        std::function<void(const RuleSubscription&)> onOpen;
        std::function<void(const RuleSubscription&, bool)> onToggle;
        std::function<void(const RuleSubscription&)> onCopy;
        QSet<QString> copyingKeys;
    };

    explicit AirportDefaultRulesCard(Inputs inputs, QWidget* parent = nullptr);

    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);

    // The trimmed default-group id, else the id without a leading "default:".
    static QString groupKey(const RuleSubscription& group);
    // The category's label; for another or no category, by the default action.
    static QString categoryLabel(const RuleSubscription& group, const AppLocalizations& t);
    // The icon of the group's category; a generic rule icon for another one.
    static char32_t categoryIcon(const RuleSubscription& group);
    // Groups, rules and how many are on: "3 groups · 1,500 rules · Partially enabled".
    static QString summaryText(const RuleSubscriptionList& groups, const AppLocalizations& t);

private:
    QWidget* buildRow(const RuleSubscription& group, QWidget* parent);

    Inputs m_inputs;
    bool m_expanded = false;
    QWidget* m_body = nullptr;
    class IconView* m_chevron = nullptr;
};
