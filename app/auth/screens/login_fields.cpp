/*
 * Builds the password field and the row with the remember box and the forgot link, and keeps them
 * on the state passed to update(). The password text flows through the shared TextController,
 * while the other user actions go out through the callbacks. update() writes three states back
 * into the widgets, and m_updating keeps that write from being reported as a user's change of the
 * remember box.
 */
#include "app/auth/screens/login_fields.h"
#include "app/shell/kit/tap_options.h"

#include "app/auth/screens/auth_password_field.h"
#include "app/auth/screens/auth_text_button.h"
#include "app/auth/screens/text_controller.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

LoginFields::LoginFields(TextController* password, Callbacks callbacks, QWidget* parent)
    : QWidget(parent)
    , m_callbacks(std::move(callbacks))
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    m_password = new AuthPasswordField(l10n.password(), QStringLiteral("auth_password_field"), m_callbacks.onPasswordVisibleChanged, this);
    // Binding puts the controller's present text into the new field, so what it already holds
    // shows here from the start.
    password->bind(m_password->field());
    column->addWidget(m_password);

    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("auth_remember_row"));
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    auto* areaContent = new QWidget;
    auto* areaLayout = new QHBoxLayout(areaContent);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    m_remember = new QCheckBox(areaContent);
    m_remember->setObjectName(QStringLiteral("auth_remember_checkbox"));
    areaLayout->addWidget(m_remember);
    areaLayout->addWidget(new ThemedLabel(l10n.rememberAccount(), role::of(&AppColors::textSecondary), 14, 400, areaContent));
    // A tap anywhere in the area flips the box; the box itself reports its new value.
    auto* area = new TapSurface(areaContent, tapOptions([this] { m_callbacks.onRememberChanged(!m_remember->isChecked()); }), row);
    area->setObjectName(QStringLiteral("auth_remember_area"));
    // toggled fires for a click and for setChecked() alike, so the flag tells them apart: with the
    // box clear, update(false, true, true) emits toggled(true) but calls no callback.
    connect(m_remember, &QCheckBox::toggled, this, [this](bool checked) {
        if (!m_updating)
            m_callbacks.onRememberChanged(checked);
    });
    rowLayout->addWidget(area);
    rowLayout->addStretch(1);
    m_forgot = new AuthTextButton(l10n.forgotPassword(), m_callbacks.onForgotPassword, QStringLiteral("auth_forgot_password_button"), row);
    rowLayout->addWidget(m_forgot);
    column->addWidget(row);
}

void LoginFields::update(bool passwordVisible, bool rememberMe, bool forgotPasswordAvailable)
{
    // Must be set before setChecked(), whose signal arrives while that call still runs.
    m_updating = true;
    m_password->setTextVisible(passwordVisible);
    m_remember->setChecked(rememberMe);
    m_forgot->setVisible(forgotPasswordAvailable);
    m_updating = false;
}
