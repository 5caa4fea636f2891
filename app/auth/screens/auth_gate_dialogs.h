#pragma once

// The authentication gate's dialogs and toasts on screen, shown over the host widget: the
// kit's confirmation dialog for the login links and the device limit, the devices page of its
// own, and the kit's toasts.
//
// Main thread.

#include "app/auth/auth_gate_prompts.h"

#include <QPointer>
#include <QWidget>

class AuthGateDialogs final : public AuthGatePrompts {
public:
    explicit AuthGateDialogs(QWidget* context);

    Future<bool> confirmTokenLogin() override;
    Future<bool> confirmDesktopLogin(bool external, const LoginLink& link) override;
    Future<bool> confirmDeviceLimit(const QString& message) override;
    Future<void> openDeviceManagement() override;
    void toast(Toast kind, const QString& text) override;
    QString text(Notice notice, const QString& detail = {}) const override;
    QString text(const QrLoginError& error) const override;

    // The desktop confirmation's message.
    static QString desktopLoginMessage(bool external, const LoginLink& link);

private:
    QPointer<QWidget> m_context;
};
