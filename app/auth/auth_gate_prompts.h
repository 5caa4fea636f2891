#pragma once

// The dialogs and toasts the authentication gate shows on its own: the two login-link
// confirmations, the device-limit dialog with its way to the devices page, and the toasts of
// a login link's outcome. The gate's host draws them; logic code and tests see only this.
//
// Main thread.

#include "app/auth/login_link.h"
#include "app/auth/qr_login_error.h"
#include "app/runtime/future.h"

#include <QString>

class AuthGatePrompts {
public:
    enum class Toast { info, success, error };
    // The gate's notices about a login link, worded by the host.
    enum class Notice {
        linkAlreadyHandled,
        signOutBeforeTokenLogin,
        signInBeforeDesktopConfirm,
        signedIn, // detail: the account, may be empty
        desktopLoginConfirmed,
        loginFailed, // detail: the failure's text
    };

    virtual ~AuthGatePrompts() = default;

    // True only when the user confirmed.
    virtual Future<bool> confirmTokenLogin() = 0;
    virtual Future<bool> confirmDesktopLogin(bool external, const LoginLink& link) = 0;
    virtual Future<bool> confirmDeviceLimit(const QString& message) = 0;
    // The devices page of its own; completes when it is closed.
    virtual Future<void> openDeviceManagement() = 0;
    virtual void toast(Toast kind, const QString& text) = 0;
    virtual QString text(Notice notice, const QString& detail = {}) const = 0;
    // What a refused login link says to the user.
    virtual QString text(const QrLoginError& error) const = 0;
};
