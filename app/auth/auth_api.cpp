#include "app/auth/auth_api.h"

#include "app/api/airport_service.h"
#include "app/api/api_config.h"
#include "app/api/api_errors.h"
#include "app/api/api_exception.h"
#include "app/api/secure_storage_access.h"
#include "app/api/tarn_v2_api.h"
#include "app/auth/auth_neighbours.h"
#include "app/auth/auth_replies.h"
#include "app/auth/auth_session_access.h"
#include "app/auth/client_auth_lifecycle.h"
#include "app/auth/qr_login_error.h"
#include "app/runtime/spawn.h"
#include "app/storage/account_id.h"
#include "app/storage/process_preferences.h"
#include "app/storage/session_cache_stale.h"
#include "app/transport/encrypted_http_errors.h"

namespace {

QCoro::Task<void> clearProductionStoredAuth()
{
    ApiConfig config;
    auto token = config.writeSessionToken(std::nullopt);
    co_await std::move(token);
    auto apiToken = config.writeApiToken(std::nullopt);
    co_await std::move(apiToken);
    auto authData = config.writeApiAuthData(std::nullopt);
    co_await std::move(authData);
    auto cookie = config.writePanelCookie(std::nullopt);
    co_await std::move(cookie);
    auto v2Token = SecureStorageAccess::production().remove(QStringLiteral("auth_v2_session_token"));
    co_await std::move(v2Token);
    const Future<std::shared_ptr<PreferencesStore>> opened = ProcessPreferences::source()();
    const std::shared_ptr<PreferencesStore> prefs = co_await opened;
    const Future<bool> removed = prefs->remove(QStringLiteral("v2_session_token"));
    co_await removed;
}

QCoro::Task<void> refreshAirport()
{
    try {
        auto refresh = AirportService::instance().refresh();
        co_await std::move(refresh);
    } catch (...) {
        // A link login stands without the refreshed configuration.
    }
}

void putIfGiven(Json& params, const char* key, const std::optional<QString>& value)
{
    if (value && !value->isEmpty())
        params[key] = value->toStdString();
}

} // namespace

AuthApi& AuthApi::instance()
{
    static AuthApi api([] {
        Dependencies deps;
        deps.lifecycle = &ClientAuthLifecycle::instance();
        deps.sessions = &AuthSessionAccess::production();
        deps.neighbours = &AuthNeighbours::production();
        deps.query = [](QString op, Json params, QueryClient::OnMutationReply onReply) {
            return QueryClient::instance().query(std::move(op), std::move(params), std::move(onReply));
        };
        deps.userInfoCached = [] { return TarnV2Api::instance().userInfoCached(); };
        deps.airportId = [] { return AirportService::instance().airportId(); };
        deps.commitSessionBundle
            = [](KeyManager::SessionCommit commit) { return KeyManager::instance().commitSessionBundle(std::move(commit)); };
        deps.clearStoredAuthValues = [] { return clearProductionStoredAuth(); };
        deps.refreshAirportQuietly = [] { spawn(refreshAirport()); };
        return deps;
    }());
    return api;
}

AuthApi::AuthApi(Dependencies deps)
    : m_deps(std::move(deps))
{
}

QCoro::Task<Json> AuthApi::authOp(qint64 generation, QString action, Json params)
{
    auto performed = m_deps.lifecycle->perform(std::move(action), std::move(params), generation);
    co_return co_await std::move(performed);
}

void AuthApi::checkSessionGeneration(qint64 generation) const
{
    if (m_deps.sessions->generation() != generation)
        throw SessionCacheStale();
}

QCoro::Task<void> AuthApi::commitCredentials(qint64 generation, std::optional<QString> refreshCredential,
    std::optional<QString> sessionToken, bool clear, std::optional<QString> accountOwner)
{
    // The lifecycle has already committed a sign-in together with its completion marker.
    if (sessionToken)
        co_return;
    KeyManager::SessionCommit commit;
    commit.clearRefreshCredential = clear;
    commit.generation = generation;
    commit.accountOwner = std::move(accountOwner);
    commit.refreshCredential = std::move(refreshCredential);
    auto committed = m_deps.commitSessionBundle(std::move(commit));
    co_await std::move(committed);
}

QCoro::Task<Json> AuthApi::signIn(QString action, Json params)
{
    const qint64 generation = m_deps.sessions->invalidate();
    auto performed = authOp(generation, std::move(action), std::move(params));
    const Json reply = co_await std::move(performed);
    checkSessionGeneration(generation);
    const QString token = AuthReplies::parseSessionToken(reply);
    const Json user = AuthReplies::parseAuthUser(reply.contains("u") ? reply.at("u") : Json());
    const std::optional<QString> refreshCredential = AuthReplies::parseRefreshCredential(reply);
    auto committed = commitCredentials(generation, refreshCredential, token, false, accountIdOf(user));
    co_await std::move(committed);
    if (reply.contains("caps") && reply.at("caps").is_object())
        m_deps.sessions->putCaps(reply.at("caps"), generation);
    m_deps.sessions->putUserInfo(user, generation);
    checkSessionGeneration(generation);
    co_return user;
}

QCoro::Task<Json> AuthApi::login(QString email, QString password)
{
    Json params = Json::object();
    params["e"] = email.trimmed().toStdString();
    params["k"] = password.toStdString();
    auto signedIn = signIn(QStringLiteral("auth.login"), std::move(params));
    co_return co_await std::move(signedIn);
}

QCoro::Task<Json> AuthApi::registerAccount(
    QString email, QString password, std::optional<QString> emailCode, std::optional<QString> inviteCode)
{
    Json params = Json::object();
    params["e"] = email.trimmed().toStdString();
    params["k"] = password.toStdString();
    putIfGiven(params, "ic", inviteCode);
    putIfGiven(params, "ec", emailCode);
    auto signedIn = signIn(QStringLiteral("auth.register"), std::move(params));
    co_return co_await std::move(signedIn);
}

QCoro::Task<Json> AuthApi::tokenLogin(QString token, QString airportId)
{
    token = token.trimmed();
    airportId = airportId.trimmed();
    if (token.isEmpty())
        throw ArgumentError(QStringLiteral("token"), QStringLiteral("token is required"));
    if (airportId.isEmpty())
        throw ArgumentError(QStringLiteral("airportId"), QStringLiteral("airportId is required"));
    if (airportId != m_deps.airportId().trimmed())
        throw QrLoginError(QrLoginReason::airportMismatch, QStringLiteral("api_state"));
    Json params = Json::object();
    params["token"] = token.toStdString();
    auto signedIn = signIn(QStringLiteral("auth.token_login"), std::move(params));
    co_return co_await std::move(signedIn);
}

QCoro::Task<void> AuthApi::confirmDesktop(QString sid, QString airportId)
{
    sid = sid.trimmed();
    airportId = airportId.trimmed();
    if (sid.isEmpty())
        throw ArgumentError(QStringLiteral("sid"), QStringLiteral("sid is required"));
    if (airportId.isEmpty())
        throw ArgumentError(QStringLiteral("airportId"), QStringLiteral("airportId is required"));
    if (airportId != m_deps.airportId().trimmed())
        throw QrLoginError(QrLoginReason::airportMismatch, QStringLiteral("api_state"));
    Json params = Json::object();
    params["sid"] = sid.toStdString();
    auto sent = m_deps.query(QStringLiteral("auth.confirm_desktop"), std::move(params), {});
    co_await std::move(sent);
}

QCoro::Task<void> AuthApi::logout()
{
    const qint64 generation = m_deps.sessions->invalidate();
    std::exception_ptr serverFailure;
    try {
        auto performed = authOp(generation, QStringLiteral("auth.logout"));
        co_await std::move(performed);
    } catch (...) {
        serverFailure = std::current_exception();
    }
    // A newer session began meanwhile: it is not this logout's to clear.
    if (m_deps.sessions->generation() != generation) {
        if (serverFailure)
            std::rethrow_exception(serverFailure);
        co_return;
    }
    auto chat = m_deps.neighbours->clearChatCache();
    co_await std::move(chat);
    m_deps.neighbours->clearMiddlewareAffinity();
    auto pool = m_deps.neighbours->clearEntryPool();
    co_await std::move(pool);
    auto cleared = commitCredentials(generation, std::nullopt, std::nullopt, true);
    co_await std::move(cleared);
    // The device is signed out; the caller still learns that the service was not told.
    if (serverFailure)
        std::rethrow_exception(serverFailure);
}

QCoro::Task<void> AuthApi::clearStoredAuth()
{
    auto chat = m_deps.neighbours->clearChatCache();
    co_await std::move(chat);
    auto cleared = m_deps.clearStoredAuthValues();
    co_await std::move(cleared);
}

QCoro::Task<void> AuthApi::sendVerifyCode(QString email)
{
    Json params = Json::object();
    params["e"] = email.trimmed().toStdString();
    auto sent = m_deps.query(QStringLiteral("auth.send_verify"), std::move(params), {});
    co_await std::move(sent);
}

QCoro::Task<void> AuthApi::forgetPassword(QString email, std::optional<QString> emailCode, std::optional<QString> newPassword)
{
    Json params = Json::object();
    params["e"] = email.trimmed().toStdString();
    putIfGiven(params, "ec", emailCode);
    putIfGiven(params, "k", newPassword);
    auto sent = m_deps.query(QStringLiteral("auth.forget"), std::move(params), {});
    co_await std::move(sent);
}

QCoro::Task<void> AuthApi::changePassword(QString currentPassword, QString newPassword, InvalidateRememberedPassword invalidate)
{
    Json params = Json::object();
    params["old_password"] = currentPassword.toStdString();
    params["new_password"] = newPassword.toStdString();
    const qint64 generation = m_deps.sessions->generation();
    AuthSessionAccess* sessions = m_deps.sessions;
    QueryClient::OnMutationReply effect;
    if (invalidate) {
        effect = [invalidate, sessions, generation](
                     Json) { return invalidate([sessions, generation] { return sessions->generation() == generation; }); };
    }
    auto sent = m_deps.query(QStringLiteral("user.change_pwd"), std::move(params), std::move(effect));
    co_await std::move(sent);
}

QCoro::Task<UserInfo> AuthApi::userInfo()
{
    Json user;
    try {
        const Future<Json> read = m_deps.userInfoCached();
        user = co_await read;
    } catch (const EncryptedHttpException& e) {
        throw ApiException(e);
    }
    co_return UserInfo::fromUser(user);
}
