#include "app/auth/screens/auth_text_button.h"
#include "app/shell/kit/tap_options.h"

#include "app/shell/kit/themed_label.h"

AuthTextButton::AuthTextButton(const QString& label, std::function<void()> onPressed, const QString& key, QWidget* parent)
    : TapSurface(new ThemedLabel(label, role::of(&AppColors::accent), 14, 500), tapOptions(std::move(onPressed), 8, 0, label), parent)
    , m_label(static_cast<ThemedLabel*>(child()))
{
    setObjectName(key);
    m_label->setContentsMargins(8, 6, 8, 6);
}

void AuthTextButton::setLabel(const QString& label)
{
    m_label->setText(label);
    setAccessibleName(label);
}

QString AuthTextButton::label() const
{
    return m_label->text();
}
