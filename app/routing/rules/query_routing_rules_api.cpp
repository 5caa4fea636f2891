/*
 * Forwards the two calls of the routing-rules interface, one to the query client and one to the
 * token reader given at construction. It holds the client by reference, so the client must outlive
 * it, and failures of either call reach the awaiting caller.
 */
#include "app/routing/rules/query_routing_rules_api.h"

#include "app/api/api_config.h"
#include "app/api/query_client.h"

QueryRoutingRulesApi::QueryRoutingRulesApi(QueryClient& query, TokenReader readSessionToken)
    : m_query(query)
    , m_readSessionToken(std::move(readSessionToken))
{
}

QueryRoutingRulesApi& QueryRoutingRulesApi::production()
{
    // The token is read anew at each call, not captured when the object is built.
    static QueryRoutingRulesApi api(QueryClient::instance(), [] { return ApiConfig().readSessionToken(); });
    return api;
}

QCoro::Task<Json> QueryRoutingRulesApi::queryRoutingRules(Json params)
{
    co_return co_await m_query.query(QStringLiteral("user.routing_rules"), std::move(params));
}

QCoro::Task<std::optional<QString>> QueryRoutingRulesApi::sessionToken()
{
    co_return co_await m_readSessionToken();
}
