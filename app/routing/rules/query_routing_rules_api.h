#pragma once

// The routing-rules pack's service calls over the query client: "user.routing_rules", and the
// stored session token that says whether anyone is signed in.
//
// Threads: main thread.

#include "app/routing/rules/routing_rules_api.h"

#include <functional>

class QueryClient;

class QueryRoutingRulesApi final : public RoutingRulesApi {
public:
    using TokenReader = std::function<QCoro::Task<std::optional<QString>>()>;

    QueryRoutingRulesApi(QueryClient& query, TokenReader readSessionToken);
    // Over the process's query client and the token the query client itself sends.
    static QueryRoutingRulesApi& production();

    QCoro::Task<Json> queryRoutingRules(Json params) override;
    QCoro::Task<std::optional<QString>> sessionToken() override;

private:
    QueryClient& m_query;
    TokenReader m_readSessionToken;
};
