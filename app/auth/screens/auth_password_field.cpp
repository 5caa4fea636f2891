#include "app/auth/screens/auth_password_field.h"
#include "app/shell/kit/tap_options.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/l10n/app_localizations.h"

#include <QVBoxLayout>

AuthPasswordField::AuthPasswordField(const QString& label, const QString& key, std::function<void(bool)> onVisibleChanged, QWidget* parent)
    : QWidget(parent)
    , m_onVisibleChanged(std::move(onVisibleChanged))
{
    m_eye = new IconView(AppIcon::visibility, 20, role::of(&AppColors::textSecondary));
    TapSurface::Options eye = tapOptions([this] { m_onVisibleChanged(!m_visible); }, 16, 32);
    // Out of the Tab chain: Tab from the password goes to the next field, not to the eye.
    eye.inTabChain = false;
    m_toggle = new TapSurface(m_eye, eye);
    m_toggle->setObjectName(key + QStringLiteral("_toggle"));
    m_frame = new ThemedTextField(label, AppIcon::lock, true, key, m_toggle, this);
    // A click on the eye keeps typing in the field.
    m_toggle->setFocusProxy(m_frame->field());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_frame);
    setTextVisible(false);
}

void AuthPasswordField::setTextVisible(bool visible)
{
    m_visible = visible;
    m_frame->field()->setObscure(!visible);
    m_eye->setCodePoint(visible ? AppIcon::visibilityOff : AppIcon::visibility);
    const AppLocalizations& texts = AppLocalizations::of(this);
    m_toggle->setToolTip(visible ? texts.hidePassword() : texts.showPassword());
}

AppTextField* AuthPasswordField::field() const
{
    return m_frame->field();
}

QString AuthPasswordField::toggleTooltip() const
{
    return m_toggle->toolTip();
}
