/*
 * Adapts the settings service to the interface the screens read: the getters forward to it without
 * keeping copies, and its change signal is passed on as the source's own.
 */
#include "app/presenters/settings_service_source.h"

#include "app/storage/settings_service.h"

SettingsServiceSource::SettingsServiceSource(SettingsService& settings, QObject* parent)
    : SettingsSource()
    , m_settings(settings)
{
    // The base constructor is called without a parent, so ownership is set here.
    setParent(parent);
    connect(&m_settings, &SettingsService::changed, this, &SettingsSource::changed);
}

std::optional<QString> SettingsServiceSource::language() const
{
    return m_settings.language();
}

AppThemeMode SettingsServiceSource::themeMode() const
{
    return m_settings.themeMode();
}

PersonalThemeColors SettingsServiceSource::personalThemeColors() const
{
    return m_settings.personalThemeColors();
}
