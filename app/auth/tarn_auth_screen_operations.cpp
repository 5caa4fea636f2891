#include "app/auth/tarn_auth_screen_operations.h"

#include "app/api/query_client.h"
#include "app/api/session_cache_access.h"
#include "app/api/tarn_v2_api.h"
#include "app/auth/api_exception.h"
#include "app/auth/remembered_credentials.h"
#include "app/transport/encrypted_http_errors.h"

AuthScreenOperations& AuthScreenOperations::production()
{
    static TarnAuthScreenOperations operations(
        { &QueryClient::instance(), &TarnV2Api::instance(), &SessionCacheAccess::production(), &RememberedCredentials::instance() });
    return operations;
}

TarnAuthScreenOperations::TarnAuthScreenOperations(Dependencies deps)
    : m_deps(deps)
{
}

QCoro::Task<void> TarnAuthScreenOperations::sendVerifyCode(QString email)
{
    Json params = Json::object();
    params["e"] = email.toStdString();
    try {
        co_await m_deps.query->query(QStringLiteral("auth.send_verify"), params);
    } catch (const EncryptedHttpException& error) {
        throw ApiException(error);
    }
}

QCoro::Task<void> TarnAuthScreenOperations::forgetPassword(QString email, std::optional<QString> code, std::optional<QString> newPassword)
{
    Json params = Json::object();
    params["e"] = email.toStdString();
    if (code && !code->isEmpty())
        params["ec"] = code->toStdString();
    if (newPassword && !newPassword->isEmpty())
        params["k"] = newPassword->toStdString();
    try {
        co_await m_deps.query->query(QStringLiteral("auth.forget"), params);
    } catch (const EncryptedHttpException& error) {
        throw ApiException(error);
    }
}

QCoro::Task<Json> TarnAuthScreenOperations::login(QString email, QString password)
{
    Json params = Json::object();
    params["e"] = email.toStdString();
    params["k"] = password.toStdString();
    try {
        co_return co_await m_deps.api->login(params);
    } catch (const EncryptedHttpException& error) {
        throw ApiException(error);
    }
}

QCoro::Task<Json> TarnAuthScreenOperations::registerAccount(
    QString email, QString password, std::optional<QString> code, std::optional<QString> inviteCode)
{
    Json params = Json::object();
    params["e"] = email.toStdString();
    params["k"] = password.toStdString();
    if (inviteCode && !inviteCode->isEmpty())
        params["ic"] = inviteCode->toStdString();
    if (code && !code->isEmpty())
        params["ec"] = code->toStdString();
    try {
        co_return co_await m_deps.query->query(QStringLiteral("auth.register"), params);
    } catch (const EncryptedHttpException& error) {
        throw ApiException(error);
    }
}

QCoro::Task<void> TarnAuthScreenOperations::forgetRememberedPassword(qint64 generation)
{
    SessionCacheAccess* sessions = m_deps.sessions;
    co_await m_deps.remembered->invalidatePassword([sessions, generation] { return sessions->generation() == generation; });
}

QCoro::Task<void> TarnAuthScreenOperations::changePassword(QString currentPassword, QString newPassword)
{
    const qint64 generation = m_deps.sessions->generation();
    Json params = Json::object();
    params["old_password"] = currentPassword.toStdString();
    params["new_password"] = newPassword.toStdString();
    // The remembered password is forgotten after the service accepted the change and before
    // the mutation leaves its journal.
    QueryClient::OnMutationReply forget = [this, generation](Json) { return forgetRememberedPassword(generation); };
    try {
        co_await m_deps.query->query(QStringLiteral("user.change_pwd"), params, forget);
    } catch (const EncryptedHttpException& error) {
        throw ApiException(error);
    }
}

bool TarnAuthScreenOperations::cachedFlag(const QString& name) const
{
    return m_deps.api->cachedFlag(name);
}
