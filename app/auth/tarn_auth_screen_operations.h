#pragma once

// The sign-in screen's operations over the process's authentication API. Errors of the
// encrypted API reach the screen as ApiException with their trace identifier.

#include "app/auth/auth_screen_operations.h"

#include <functional>

class AuthApi;
class RememberedCredentials;

class TarnAuthScreenOperations final : public AuthScreenOperations {
public:
    struct Dependencies {
        AuthApi* api = nullptr;
        RememberedCredentials* remembered = nullptr;
        // TarnV2Api.cachedFlag.
        std::function<bool(const QString&)> cachedFlag;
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
    Dependencies m_deps;
};
