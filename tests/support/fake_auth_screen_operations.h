#pragma once

// The sign-in screen's operations, recorded and answered from a script: a failure per
// operation, or a held completer the test settles.

#include "app/auth/auth_screen_operations.h"
#include "app/runtime/future.h"

#include <QMap>
#include <QSet>
#include <QStringList>

class FakeAuthScreenOperations final : public AuthScreenOperations {
public:
    struct Call {
        QString op;
        QStringList args; // "<none>" for an absent optional
    };

    QCoro::Task<void> sendVerifyCode(QString email) override
    {
        const QStringList args { email };
        co_await answer(QStringLiteral("auth.send_verify"), args);
    }
    QCoro::Task<void> forgetPassword(QString email, std::optional<QString> code, std::optional<QString> newPassword) override
    {
        const QStringList args { email, orNone(code), orNone(newPassword) };
        co_await answer(QStringLiteral("auth.forget"), args);
    }
    QCoro::Task<Json> login(QString email, QString password) override
    {
        const QStringList args { email, password };
        co_await answer(QStringLiteral("auth.login"), args);
        co_return user;
    }
    QCoro::Task<Json> registerAccount(
        QString email, QString password, std::optional<QString> code, std::optional<QString> inviteCode) override
    {
        const QStringList args { email, password, orNone(code), orNone(inviteCode) };
        co_await answer(QStringLiteral("auth.register"), args);
        co_return user;
    }
    QCoro::Task<void> changePassword(QString currentPassword, QString newPassword) override
    {
        const QStringList args { currentPassword, newPassword };
        co_await answer(QStringLiteral("user.change_pwd"), args);
    }
    bool cachedFlag(const QString& name) const override { return caps.contains(name); }

    // Settles the oldest held call of op.
    void release(const QString& op)
    {
        Completer<void> c = pending[op].takeFirst();
        c.complete();
    }
    void releaseWithError(const QString& op, std::exception_ptr error)
    {
        Completer<void> c = pending[op].takeFirst();
        c.fail(std::move(error));
    }
    int count(const QString& op) const
    {
        int n = 0;
        for (const Call& c : calls)
            n += c.op == op;
        return n;
    }

    QList<Call> calls;
    QMap<QString, std::exception_ptr> failures;
    QSet<QString> held;
    QSet<QString> caps;
    QMap<QString, QList<Completer<void>>> pending;
    Json user = Json { { "id", 7 }, { "email", "demo@velmora.test" } };

private:
    static QString orNone(const std::optional<QString>& value) { return value ? *value : QStringLiteral("<none>"); }

    Future<void> answer(const QString& op, QStringList args)
    {
        calls.append({ op, std::move(args) });
        if (failures.contains(op))
            return Future<void>::failed(failures.value(op));
        if (held.contains(op)) {
            Completer<void> c;
            pending[op].append(c);
            return c.future();
        }
        return Future<void>::ready();
    }
};
