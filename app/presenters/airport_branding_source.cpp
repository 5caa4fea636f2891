#include "app/presenters/airport_branding_source.h"

#include "app/api/airport_service.h"

AirportBrandingSource::AirportBrandingSource(AirportService& service, QObject* parent)
    : m_branding(service.config() ? std::make_shared<const ThemeBranding>(themeBrandingOf(service.config()->branding)) : nullptr)
{
    setParent(parent);
    connect(&service, &AirportService::configChanged, this, [this](const AirportConfig& config) {
        m_branding = std::make_shared<const ThemeBranding>(themeBrandingOf(config.branding));
        emit configApplied(m_branding);
    });
}

ThemeBranding AirportBrandingSource::themeBrandingOf(const AirportBranding& branding)
{
    ThemeBranding theme;
    theme.appName = branding.appName;
    theme.logoUrl = branding.logoUrl;
    theme.homeLayout = branding.homeLayout;
    theme.colors.insert(QStringLiteral("primary_color"), branding.primaryColor);
    for (auto it = branding.colors.cbegin(); it != branding.colors.cend(); ++it)
        theme.colors.insert(it.key(), it.value());
    return theme;
}
