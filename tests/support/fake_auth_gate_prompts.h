#pragma once

// The gate's dialogs and toasts as a test sees them: every dialog recorded and answered when
// the test says so (or at once with a preset answer), every toast recorded with its kind.

#include "app/auth/auth_gate_prompts.h"

#include <QStringList>

#include <optional>

class FakeAuthGatePrompts final : public AuthGatePrompts {
public:
    Future<bool> confirmTokenLogin() override { return ask(QStringLiteral("token_login")); }
    Future<bool> confirmDesktopLogin(bool external, const LoginLink& link) override
    {
        lastDesktopLink = link;
        return ask(external ? QStringLiteral("desktop_login:external") : QStringLiteral("desktop_login:in_app"));
    }
    Future<bool> confirmDeviceLimit(const QString& message) override { return ask(QStringLiteral("device_limit:") + message); }
    Future<void> openDeviceManagement() override
    {
        dialogs << QStringLiteral("device_page");
        return Future<void>::ready();
    }
    void toast(Toast kind, const QString& text) override
    {
        static const char* const names[] = { "info", "success", "error" };
        toasts << QString::fromLatin1(names[static_cast<int>(kind)]) + QStringLiteral(":") + text;
    }
    // Notices and refusals by name, with their detail: "signedIn(a@b.test)", "qr.invalidLink".
    QString text(Notice notice, const QString& detail = {}) const override
    {
        static const char* const names[] = { "linkAlreadyHandled", "signOutBeforeTokenLogin", "signInBeforeDesktopConfirm", "signedIn",
            "desktopLoginConfirmed", "loginFailed" };
        const QString name = QString::fromLatin1(names[static_cast<int>(notice)]);
        return detail.isEmpty() ? name : name + QLatin1Char('(') + detail + QLatin1Char(')');
    }
    QString text(const QrLoginError& error) const override
    {
        static const char* const names[] = { "serviceRefused", "invalidLink", "codeExpired", "serviceUnavailable", "otherAirportBuild",
            "crossAirportUnsupported", "airportNotConfigured", "airportSwitchedDuringConfirm", "airportMismatch" };
        if (error.reason() == QrLoginReason::serviceRefused)
            return error.message();
        return QStringLiteral("qr.") + QString::fromLatin1(names[static_cast<int>(error.reason())]);
    }

    // Answers the dialog that waits.
    void answer(bool yes)
    {
        if (m_open) {
            Completer<bool> open = *m_open;
            m_open.reset();
            open.complete(yes);
        }
    }

    // Set: dialogs answer at once.
    std::optional<bool> autoAnswer = true;
    QStringList dialogs, toasts;
    LoginLink lastDesktopLink;

private:
    Future<bool> ask(const QString& what)
    {
        dialogs << what;
        if (autoAnswer)
            return Future<bool>::ready(*autoAnswer);
        m_open = Completer<bool>();
        return m_open->future();
    }

    std::optional<Completer<bool>> m_open;
};
