#pragma once

// The authentication operations of the service API: password sign-in and registration, the
// token login of a login link, the desktop login confirmation, the server logout with the
// local clearing that must follow it, one-time e-mail codes, password reset and change, the
// user information record, and the credentials commit every sign-in shares.
//
// Sign-ins and logouts run through ClientAuthLifecycle, which journals and serialises them;
// every sign-in starts a new session generation, and each later step stops with
// SessionCacheStale once a newer session has begun. Main thread.

#include "app/api/query_client.h"
#include "app/auth/user_info.h"
#include "app/identity/key_manager.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

class AuthNeighbours;
class AuthSessionAccess;
class ClientAuthLifecycle;

class AuthApi {
public:
    using Query = std::function<QCoro::Task<Json>(QString op, Json params, QueryClient::OnMutationReply onReply)>;
    // RememberedCredentials.invalidatePassword: forgets the remembered password while stillCurrent holds.
    using InvalidateRememberedPassword = std::function<QCoro::Task<void>(std::function<bool()> stillCurrent)>;

    struct Dependencies {
        ClientAuthLifecycle* lifecycle = nullptr;
        AuthSessionAccess* sessions = nullptr;
        AuthNeighbours* neighbours = nullptr;
        Query query; // QueryClient::query
        // TarnV2Api.userInfoCached: "user.info" once per session generation.
        std::function<Future<Json>()> userInfoCached;
        // The current tenant (the built-in default when none is configured).
        std::function<QString()> airportId;
        std::function<QCoro::Task<void>(KeyManager::SessionCommit)> commitSessionBundle;
        // ApiConfig: clears the session token and the older stored authentication values.
        std::function<QCoro::Task<void>()> clearStoredAuthValues;
        // AirportService.refresh after a link login, not awaited; its failures are ignored.
        std::function<void()> refreshAirportQuietly;
    };

    static AuthApi& instance();
    explicit AuthApi(Dependencies deps);

    // ClientAuthLifecycle.perform for "auth.login", "auth.register", "auth.token_login", "auth.logout".
    QCoro::Task<Json> authOp(qint64 generation, QString action, Json params = Json::object());
    // SessionCacheStale unless the session cache is still at generation.
    void checkSessionGeneration(qint64 generation) const;
    // With a token nothing is done (the lifecycle committed it); without one, a clearing commit.
    QCoro::Task<void> commitCredentials(qint64 generation, std::optional<QString> refreshCredential, std::optional<QString> sessionToken,
        bool clear = false, std::optional<QString> accountOwner = std::nullopt);

    // "auth.login" {"e", "k"}: the user object.
    QCoro::Task<Json> login(QString email, QString password);
    // "auth.register" {"e", "k", "ic" when given, "ec" when given}: the user object.
    QCoro::Task<Json> registerAccount(QString email, QString password, std::optional<QString> emailCode, std::optional<QString> inviteCode);
    // "auth.token_login" for the current tenant: the user object.
    QCoro::Task<Json> tokenLogin(QString token, QString airportId);
    // "auth.confirm_desktop" {"sid"} for the current tenant.
    QCoro::Task<void> confirmDesktop(QString sid, QString airportId);
    // The server logout and the local clearing; a server failure is thrown after the clearing.
    QCoro::Task<void> logout();
    // ApiConfig.clearStoredAuth: the local fallback clearing after a logout, whatever its outcome.
    QCoro::Task<void> clearStoredAuth();

    // "auth.send_verify" {"e"}.
    QCoro::Task<void> sendVerifyCode(QString email);
    // "auth.forget" {"e", "ec" when given, "k" when given}.
    QCoro::Task<void> forgetPassword(QString email, std::optional<QString> emailCode, std::optional<QString> newPassword);
    // "user.change_pwd" {"old_password", "new_password"}; the remembered password is forgotten
    // once the service accepted it, while the session is still the one that asked.
    QCoro::Task<void> changePassword(QString currentPassword, QString newPassword, InvalidateRememberedPassword invalidate = {});

    // QueryClientHolder.userInfo: ApiException in place of an EncryptedHttpException.
    QCoro::Task<UserInfo> userInfo();

private:
    QCoro::Task<Json> signIn(QString action, Json params);

    Dependencies m_deps;
};
