#include "app/shell/kit/themed_text_field.h"

#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/theme/theme_scope.h"

#include <QHBoxLayout>

ThemedTextField::ThemedTextField(const QString &label, char32_t prefixIcon, bool obscure, const QString &key, QWidget *trailing,
                                 QWidget *parent)
    : RoundedBox(parent)
{
    setFill(role::of(&AppColors::surfaceRaised));
    setBorder(role::of(&AppColors::border));
    setRadius(12);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 12, 0);
    row->setSpacing(12);
    if (prefixIcon)
        row->addWidget(new IconView(prefixIcon, 22, role::of(&AppColors::textSecondary), this));
    m_field = new AppTextField(this);
    m_field->setObjectName(key);
    m_field->setPlaceholderText(label);
    m_field->setAccessibleName(label);
    m_field->setObscure(obscure);
    m_field->setTextMargins(0, 18, 8, 18);
    row->addWidget(m_field, 1);
    if (trailing)
        row->addWidget(trailing);
    applyColors();
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, &ThemedTextField::applyColors);
}

void ThemedTextField::applyColors()
{
    const AppColors c = AppColors::of(this);
    QPalette p = m_field->palette();
    p.setColor(QPalette::Text, QColor::fromRgba(c.textPrimary));
    p.setColor(QPalette::PlaceholderText, QColor::fromRgba(c.textSecondary));
    m_field->setPalette(p);
}
