#include "app/api/query_client_holder.h"

#include "app/auth/api_exception.h"
#include "app/transport/encrypted_http_errors.h"

namespace {

// Runs the call and hands on an ApiException for the encrypted API's error.
template <typename Call> QCoro::Task<Json> translated(Call call)
{
    std::optional<EncryptedHttpException> failure;
    try {
        co_return co_await call();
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
    TarnV2Api* api = m_api.get();
    co_return co_await translated([api]() -> QCoro::Task<Json> { co_return co_await api->userInfoCached(); });
}

QCoro::Task<Json> QueryClientHolder::rawSubscriptionSource(bool forceRefresh)
{
    TarnV2Api* api = m_api.get();
    co_return co_await translated([api, forceRefresh]() -> QCoro::Task<Json> { co_return co_await api->userSub(forceRefresh); });
}

QCoro::Task<Json> QueryClientHolder::login(Json params)
{
    TarnV2Api* api = m_api.get();
    co_return co_await translated([api, params]() -> QCoro::Task<Json> { co_return co_await api->login(params); });
}
