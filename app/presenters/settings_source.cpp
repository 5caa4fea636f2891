#include "app/presenters/settings_source.h"

#include <QPointer>

namespace {
class DefaultSettings final : public SettingsSource {
public:
    std::optional<QString> language() const override { return std::nullopt; }
    AppThemeMode themeMode() const override { return AppThemeMode::dark; }
    PersonalThemeColors personalThemeColors() const override { return {}; }
};

QPointer<SettingsSource>& installed()
{
    static QPointer<SettingsSource> source;
    return source;
}
} // namespace

SettingsSource& SettingsSource::instance()
{
    if (installed())
        return *installed();
    static DefaultSettings* defaults = new DefaultSettings;
    return *defaults;
}

void SettingsSource::setInstance(SettingsSource* source)
{
    installed() = source;
}
