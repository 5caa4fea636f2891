/*
 * Keeps the process-wide settings source and falls back to fixed defaults while none is installed.
 */
#include "app/presenters/settings_source.h"

#include <QPointer>

namespace {
class DefaultSettings final : public SettingsSource {
public:
    std::optional<QString> language() const override { return std::nullopt; }
    AppThemeMode themeMode() const override { return AppThemeMode::dark; }
    PersonalThemeColors personalThemeColors() const override { return {}; }
};

QPointer<SettingsSource>& settingsSourceInstalled()
{
    // The guarded pointer turns null when the installed source is destroyed, so instance() returns
    // to the defaults instead of a dangling object.
    static QPointer<SettingsSource> source;
    return source;
}
} // namespace

SettingsSource& SettingsSource::instance()
{
    if (settingsSourceInstalled())
        return *settingsSourceInstalled();
    // Never deleted, so references to it stay valid during shutdown.
    static DefaultSettings* defaults = new DefaultSettings;
    return *defaults;
}

// Takes no ownership. Connections made to the earlier source do not move to the new one.
void SettingsSource::setInstance(SettingsSource* source)
{
    settingsSourceInstalled() = source;
}
