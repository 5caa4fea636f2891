#include "app/api/query_client_holder.h"

#include "app/auth/api_exception.h"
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

QCoro::Task<Json> QueryClientHolder::rawSubscriptionSource(bool forceRefresh)
{
    co_return co_await translated(m_api->userSub(forceRefresh));
}

QCoro::Task<Json> QueryClientHolder::login(Json params)
{
    co_return co_await translated(m_api->login(std::move(params)));
}
