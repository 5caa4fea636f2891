#pragma once

// The routing services' account scope as the service API client sees it: the request scope's
// tenant and session generation, and the session cache's account identifier.
//
// Threads: main thread.

#include "app/routing/rule_account_context.h"

#include <functional>

class RequestScope;

class SessionRuleAccountContext final : public RuleAccountContext {
public:
    using AccountId = std::function<std::optional<QString>()>;

    SessionRuleAccountContext(const RequestScope& scope, AccountId accountId);
    // Over the process's request scope and session cache.
    static SessionRuleAccountContext& production();

    QString currentAirportId() const override;
    qint64 sessionGeneration() const override;
    std::optional<QString> sessionAccountId() const override;

private:
    const RequestScope& m_scope;
    AccountId m_accountId;
};
