#pragma once

// What the sign-in screen and the change password dialog ask of the service API: the
// sign-in operations, the one-time code, the password reset and change, and the capability
// flags the last authentication reply announced. The production implementation runs them
// through the API facade; tests hand in a fake.
//
// Threads: main thread.

#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <optional>

class AuthScreenOperations {
public:
    virtual ~AuthScreenOperations() = default;

    static AuthScreenOperations& production();

    // "auth.send_verify" {"e"}; the reply is ignored.
    virtual QCoro::Task<void> sendVerifyCode(QString email) = 0;
    // "auth.forget" {"e", "ec" when a code is given, "k" when a new password is given}.
    virtual QCoro::Task<void> forgetPassword(QString email, std::optional<QString> code, std::optional<QString> newPassword) = 0;
    // "auth.login" {"e", "k"}: the signed-in user.
    virtual QCoro::Task<Json> login(QString email, QString password) = 0;
    // "auth.register" {"e", "k", "ic" when given, "ec" when given}: the signed-in user.
    virtual QCoro::Task<Json> registerAccount(
        QString email, QString password, std::optional<QString> code, std::optional<QString> inviteCode)
        = 0;
    // "user.change_pwd" {"old_password", "new_password"}; the remembered password is forgotten
    // before the call completes.
    virtual QCoro::Task<void> changePassword(QString currentPassword, QString newPassword) = 0;
    // The session cache's capability flag (no request).
    virtual bool cachedFlag(const QString& name) const = 0;
};
