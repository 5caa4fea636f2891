/*
 * Forwards the screen's account operations to the authentication API and, at this boundary, turns
 * EncryptedHttpException into ApiException; exceptions of other types pass through unchanged. The
 * object keeps no state between calls beyond its dependencies, whose API and credential pointers
 * it does not own, so both must outlive it and its running coroutines.
 */
#include "app/auth/tarn_auth_screen_operations.h"

#include "app/api/api_exception.h"
#include "app/api/tarn_v2_api.h"
#include "app/auth/auth_api.h"
#include "app/auth/remembered_credentials.h"
#include "app/transport/encrypted_http_errors.h"

namespace {

// A free coroutine rather than a coroutine lambda: its parameters are kept in the coroutine frame
// across the suspension, whereas a lambda's captures live in the closure and could be destroyed
// before it resumes.
QCoro::Task<void> forgetRememberedPassword(RememberedCredentials* remembered, std::function<bool()> stillCurrent)
{
    co_await remembered->invalidatePassword(std::move(stillCurrent));
}

} // namespace

AuthScreenOperations& AuthScreenOperations::production()
{
    // The API and credential instances are resolved once, on the first call, while the lambda
    // looks up TarnV2Api each time a flag is asked for.
    static TarnAuthScreenOperations operations({ &AuthApi::instance(), &RememberedCredentials::instance(),
        [](const QString& name) { return TarnV2Api::instance().cachedFlag(name); } });
    return operations;
}

TarnAuthScreenOperations::TarnAuthScreenOperations(Dependencies deps)
    : m_deps(std::move(deps))
{
}

QCoro::Task<void> TarnAuthScreenOperations::sendVerifyCode(QString email)
{
    try {
        co_await m_deps.api->sendVerifyCode(email);
    } catch (const EncryptedHttpException& error) {
        throw ApiException(error);
    }
}

QCoro::Task<void> TarnAuthScreenOperations::forgetPassword(QString email, std::optional<QString> code, std::optional<QString> newPassword)
{
    try {
        co_await m_deps.api->forgetPassword(email, code, newPassword);
    } catch (const EncryptedHttpException& error) {
        throw ApiException(error);
    }
}

QCoro::Task<Json> TarnAuthScreenOperations::login(QString email, QString password)
{
    try {
        // The await has to happen inside the try: a failure of the API's task surfaces at
        // co_await, so awaiting it elsewhere would let it bypass the handler.
        co_return co_await m_deps.api->login(email, password);
    } catch (const EncryptedHttpException& error) {
        throw ApiException(error);
    }
}

QCoro::Task<Json> TarnAuthScreenOperations::registerAccount(
    QString email, QString password, std::optional<QString> code, std::optional<QString> inviteCode)
{
    try {
        co_return co_await m_deps.api->registerAccount(email, password, code, inviteCode);
    } catch (const EncryptedHttpException& error) {
        throw ApiException(error);
    }
}

QCoro::Task<void> TarnAuthScreenOperations::changePassword(QString currentPassword, QString newPassword)
{
    // Copied to a local so that the callback captures the credentials pointer and not this; the
    // callback then does not depend on this object's lifetime.
    RememberedCredentials* remembered = m_deps.remembered;
    // The remembered password is forgotten once the service accepted the change, while the
    // session is still the one that asked.
    AuthApi::InvalidateRememberedPassword invalidate
        = [remembered](std::function<bool()> stillCurrent) { return forgetRememberedPassword(remembered, std::move(stillCurrent)); };
    try {
        co_await m_deps.api->changePassword(currentPassword, newPassword, invalidate);
    } catch (const EncryptedHttpException& error) {
        throw ApiException(error);
    }
}

bool TarnAuthScreenOperations::cachedFlag(const QString& name) const
{
    return m_deps.cachedFlag(name);
}
