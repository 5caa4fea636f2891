/*
 * Creates the register widgets once, in one column, and afterwards only shows, hides and refreshes
 * them. Typed text lives in the controllers passed to the constructor, each bound to its field, so
 * hiding a field loses nothing. update() takes the whole state at once, and its reCAPTCHA flag
 * outranks the flags of the single fields.
 */
#include "app/auth/screens/register_fields.h"

#include "app/auth/screens/auth_code_field.h"
#include "app/auth/screens/auth_password_field.h"
#include "app/auth/screens/text_controller.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/themed_text_field.h"
#include "app/shell/l10n/app_localizations.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

RegisterFields::RegisterFields(
    Controllers controllers, std::function<void()> onSendCode, std::function<void(bool)> onPasswordVisibleChanged, QWidget* parent)
    : QWidget(parent)
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    m_warning = new QWidget(this);
    m_warning->setObjectName(QStringLiteral("auth_recaptcha_warning"));
    auto* warningRow = new QHBoxLayout(m_warning);
    warningRow->setContentsMargins(0, 0, 0, 0);
    warningRow->addWidget(new IconView(AppIcon::warning, 20, role::of(&AppColors::warning), m_warning), 0, Qt::AlignTop);
    m_warningText = new ThemedLabel({}, role::of(&AppColors::warning), 14, 400, m_warning);
    m_warningText->setObjectName(QStringLiteral("auth_recaptcha_message"));
    m_warningText->setWordWrap(true);
    // Stretch 1 gives the message the width the icon leaves, and the icon stays at the top when
    // the text wraps.
    warningRow->addWidget(m_warningText, 1);
    column->addWidget(m_warning);

    m_invite = new ThemedTextField(l10n.inviteCode() + QStringLiteral(" (") + l10n.optional() + QLatin1Char(')'), AppIcon::card, false,
        QStringLiteral("auth_invite_code_field"), nullptr, this);
    controllers.inviteCode->bind(m_invite->field());
    column->addWidget(m_invite);
    m_code = new AuthCodeField(QStringLiteral("auth_register_code_field"), std::move(onSendCode), this);
    controllers.code->bind(m_code->field());
    column->addWidget(m_code);
    m_password
        = new AuthPasswordField(l10n.password(), QStringLiteral("auth_register_password_field"), std::move(onPasswordVisibleChanged), this);
    controllers.password->bind(m_password->field());
    column->addWidget(m_password);
}

void RegisterFields::update(const Inputs& inputs)
{
    m_warning->setVisible(inputs.recaptchaBlocks);
    m_warningText->setText(inputs.recaptchaMessage);
    // The field needs both conditions: with recaptchaBlocks and showInviteCode both true, the
    // warning shows and the invite field stays hidden.
    m_invite->setVisible(!inputs.recaptchaBlocks && inputs.showInviteCode);
    m_code->setVisible(!inputs.recaptchaBlocks && inputs.showEmailCode);
    // Passed on even while the field is hidden, so the countdown is already current when it
    // appears.
    m_code->setSendState(inputs.sendingCode, inputs.resendCountdown);
    m_password->setVisible(!inputs.recaptchaBlocks);
    m_password->setTextVisible(inputs.passwordVisible);
}
