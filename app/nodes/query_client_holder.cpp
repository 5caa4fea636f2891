#include "app/nodes/query_client_holder.h"

#include "app/api/api_exception.h"
#include "app/nodes/subscription_access_exception.h"
#include "app/runtime/json_readers.h"
#include "app/transport/encrypted_http_errors.h"

namespace {

// Awaits the call and hands on an ApiException for the encrypted API's error.
template <typename Call> QCoro::Task<Json> translated(Call call)
{
    std::optional<EncryptedHttpException> failure;
    try {
        Json value = co_await std::move(call); // a copy: a Future keeps its own value
        co_return value;
    } catch (const EncryptedHttpException& e) {
        failure = e;
    }
    throw ApiException(*failure);
}

} // namespace

QueryClientHolder::QueryClientHolder()
    : m_api(std::make_unique<TarnV2Api>())
{
}

QueryClientHolder::QueryClientHolder(std::unique_ptr<TarnV2Api> api)
    : m_api(std::move(api))
{
}

QCoro::Task<Json> QueryClientHolder::userInfo()
{
    co_return co_await translated(m_api->userInfoCached());
}

QCoro::Task<QString> QueryClientHolder::rawSubscriptionSource(bool forceRefresh)
{
    const Json reply = co_await translated(m_api->userSub(forceRefresh));
    if (const std::optional<SubscriptionAccessReason> problem = subscriptionAccessProblem(reply))
        throw SubscriptionAccessException(*problem);
    const Json* raw = jsonEntry(reply, "raw");
    co_return QString::fromLatin1(kRawSubscriptionPrefix) + (raw ? toQString(jsonTextForm(*raw)) : QString());
}

QCoro::Task<Json> QueryClientHolder::login(Json params)
{
    co_return co_await translated(m_api->login(std::move(params)));
}
