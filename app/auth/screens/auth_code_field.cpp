/*
 * Joins a text field and its send button into one widget whose button follows the state it is
 * given. The constructor hands the button to the field's frame and sets the ready state;
 * afterwards the owner calls setSendState() at each change, as no timer runs here.
 */
#include "app/auth/screens/auth_code_field.h"

#include "app/auth/screens/auth_text_button.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/themed_text_field.h"
#include "app/shell/l10n/app_localizations.h"

#include <QVBoxLayout>

AuthCodeField::AuthCodeField(const QString& key, std::function<void()> onSendCode, QWidget* parent)
    : QWidget(parent)
    , m_onSendCode(std::move(onSendCode))
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    m_send = new AuthTextButton(l10n.sendCode(), {}, key + QStringLiteral("_send"));
    m_frame = new ThemedTextField(l10n.verificationCode(), AppIcon::pin, false, key, m_send, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_frame);
    setSendState(false, 0);
}

void AuthCodeField::setSendState(bool sendingCode, int resendCountdown)
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    // Sending is tested first, so it hides a countdown: (true, 57) shows the sending label,
    // (false, 57) shows "57s" and (false, 0) offers the button again.
    if (sendingCode)
        m_send->setLabel(l10n.sending());
    else if (resendCountdown < 1)
        m_send->setLabel(l10n.sendCode());
    else
        m_send->setLabel(QString::number(resendCountdown) + QLatin1Char('s'));
    const bool enabled = !sendingCode && resendCountdown <= 0;
    m_send->setSurfaceEnabled(enabled);
    // The tap handler is emptied along with disabling the surface, so a tap has nothing to call.
    m_send->setOnTap(enabled ? m_onSendCode : std::function<void()>());
}

AppTextField* AuthCodeField::field() const
{
    return m_frame->field();
}
