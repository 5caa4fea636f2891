#pragma once

// The tenant, session generation and account the rule services scope their data by; tests
// switch them directly.

#include "app/routing/rule_account_context.h"

class FakeRuleAccountContext : public RuleAccountContext {
public:
    QString currentAirportId() const override { return airportId; }
    qint64 sessionGeneration() const override { return generation; }
    std::optional<QString> sessionAccountId() const override { return accountId; }

    // Logout and sign-in: a new session generation, another account.
    void switchSession(std::optional<QString> account)
    {
        ++generation;
        accountId = std::move(account);
    }

    QString airportId = QStringLiteral("AIRPORT_3B71E9D04A62");
    qint64 generation = 1;
    std::optional<QString> accountId = QStringLiteral("user-1");
};
