#pragma once

// The form in which the node subscriptions and the authentication steps use the facade: a
// holder of a facade of its own (so its calls never join another instance's), whose three
// operations hand on an ApiException in place of an EncryptedHttpException; every other error
// passes unchanged. Main thread.

#include "app/api/tarn_v2_api.h"

#include <memory>

class QueryClientHolder {
public:
    // A holder over a new facade of the process's query client.
    QueryClientHolder();
    explicit QueryClientHolder(std::unique_ptr<TarnV2Api> api);

    // The signed-in user's record ("user.info", joined per session).
    QCoro::Task<Json> userInfo();
    // The node subscription source: "tarn-v2-raw://" + the "user.sub" reply's raw content
    // (UserSubCache.get); SubscriptionAccessException for an expired or exhausted plan.
    QCoro::Task<QString> rawSubscriptionSource(bool forceRefresh = false);
    // The password login "auth.login".
    QCoro::Task<Json> login(Json params);

    TarnV2Api& api() { return *m_api; }

private:
    std::unique_ptr<TarnV2Api> m_api;
};
