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
    const QString content = raw ? toQString(jsonTextForm(*raw)) : QString();
    // The session cache keeps this text for the session: megabytes for a large plan, so it is
    // built at its final size rather than grown (which left it half empty).
    const QLatin1String prefix(kRawSubscriptionPrefix);
    QString source;
    source.reserve(prefix.size() + content.size());
    source.append(prefix).append(content);
    co_return source;
}

QCoro::Task<Json> QueryClientHolder::login(Json params)
{
    co_return co_await translated(m_api->login(std::move(params)));
}
