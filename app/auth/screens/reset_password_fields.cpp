/*
 * Stacks the code field above the new-password field and binds each to a controller that the
 * caller supplies, so the text is also held outside these widgets. update() shows or hides both
 * together and passes the sending and visibility states on.
 */
#include "app/auth/screens/reset_password_fields.h"

#include "app/auth/screens/auth_code_field.h"
#include "app/auth/screens/auth_password_field.h"
#include "app/auth/screens/text_controller.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/l10n/app_localizations.h"

#include <QVBoxLayout>

ResetPasswordFields::ResetPasswordFields(TextController* code, TextController* newPassword, std::function<void()> onSendCode,
    std::function<void(bool)> onPasswordVisibleChanged, QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    m_code = new AuthCodeField(QStringLiteral("auth_reset_code_field"), std::move(onSendCode), this);
    code->bind(m_code->field());
    column->addWidget(m_code);
    m_newPassword = new AuthPasswordField(
        AppLocalizations::of(this).newPassword(), QStringLiteral("auth_new_password_field"), std::move(onPasswordVisibleChanged), this);
    newPassword->bind(m_newPassword->field());
    column->addWidget(m_newPassword);
}

void ResetPasswordFields::update(bool codeAvailable, bool sendingCode, int resendCountdown, bool passwordVisible)
{
    // Hiding leaves the bound text in place: after codeAvailable goes false and then true again,
    // both fields still show what their controllers hold.
    m_code->setVisible(codeAvailable);
    m_code->setSendState(sendingCode, resendCountdown);
    m_newPassword->setVisible(codeAvailable);
    m_newPassword->setTextVisible(passwordVisible);
}
