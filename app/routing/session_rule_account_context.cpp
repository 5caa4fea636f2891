#include "app/routing/session_rule_account_context.h"

#include "app/api/request_scope.h"
#include "app/storage/session_cache.h"

SessionRuleAccountContext::SessionRuleAccountContext(const RequestScope& scope, AccountId accountId)
    : m_scope(scope)
    , m_accountId(std::move(accountId))
{
}

SessionRuleAccountContext& SessionRuleAccountContext::production()
{
    static SessionRuleAccountContext context(RequestScope::production(), [] { return SessionCache::instance().userId(); });
    return context;
}

QString SessionRuleAccountContext::currentAirportId() const
{
    return m_scope.airportId();
}

qint64 SessionRuleAccountContext::sessionGeneration() const
{
    return m_scope.sessionGeneration();
}

std::optional<QString> SessionRuleAccountContext::sessionAccountId() const
{
    std::optional<QString> id = m_accountId();
    if (id && id->trimmed().isEmpty())
        return std::nullopt;
    return id;
}
