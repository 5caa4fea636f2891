#pragma once

// The sign-in screen's operations over the process's API facade and query client. Errors of
// the encrypted API reach the screen as ApiException with their trace identifier.

#include "app/auth/auth_screen_operations.h"

class QueryClient;
class RememberedCredentials;
class SessionCacheAccess;
class TarnV2Api;

class TarnAuthScreenOperations final : public AuthScreenOperations {
public:
    struct Dependencies {
        QueryClient* query = nullptr;
        TarnV2Api* api = nullptr;
        SessionCacheAccess* sessions = nullptr;
        RememberedCredentials* remembered = nullptr;
    };
    explicit TarnAuthScreenOperations(Dependencies deps);

    QCoro::Task<void> sendVerifyCode(QString email) override;
    QCoro::Task<void> forgetPassword(QString email, std::optional<QString> code, std::optional<QString> newPassword) override;
    QCoro::Task<Json> login(QString email, QString password) override;
    QCoro::Task<Json> registerAccount(
        QString email, QString password, std::optional<QString> code, std::optional<QString> inviteCode) override;
    QCoro::Task<void> changePassword(QString currentPassword, QString newPassword) override;
    bool cachedFlag(const QString& name) const override;

private:
    QCoro::Task<void> forgetRememberedPassword(qint64 generation);

    Dependencies m_deps;
};
