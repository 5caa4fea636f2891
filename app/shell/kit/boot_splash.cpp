#include "app/shell/kit/boot_splash.h"

#include "app/shell/kit/brand_logo.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/theme/app_theme_controller.h"

#include <QHBoxLayout>
#include <QPainter>

QString BootSplash::splashName()
{
    const ThemeBrandingPtr& branding = AppThemeController::instance().branding();
    const QString name = branding ? branding->appName.trimmed() : QString();
    return name.isEmpty() ? QStringLiteral("velmora") : name;
}

BootSplash::BootSplash(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("boot_splash"));
    const ThemeBrandingPtr& branding = AppThemeController::instance().branding();
    const QString name = splashName();
    m_name = name;
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(24, 0, 24, 0);
    outer->addStretch(1);
    auto* logo = new BrandLogo(branding ? branding->logoUrl : std::nullopt, name, this);
    outer->addWidget(logo);
    outer->addSpacing(14);
    auto* label = new ThemedLabel(name, role::fixed(0xFFF4F6F8), 28, 700, this);
    label->setObjectName(QStringLiteral("boot_splash_name"));
    QFont font = label->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, -0.4);
    label->setFont(font);
    label->setAccessibleName(name);
    label->setMinimumWidth(1);
    m_label = label;
    outer->addWidget(label);
    outer->addStretch(1);
}

void BootSplash::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), QColor::fromRgba(0xFF0B0D11));
}

QString BootSplash::shownName() const
{
    return m_label->text();
}

void BootSplash::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Room left of the row: the insets of 24, the 48 logo and the gap of 14.
    const int room = qMax(0, width() - 2 * 24 - 48 - 14);
    m_label->setText(m_label->fontMetrics().elidedText(m_name, Qt::ElideRight, room));
}
