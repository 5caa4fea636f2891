#pragma once

#include "app/presenters/settings_source.h"

class SettingsService;

// What the screens read of the settings, from the settings service.
class SettingsServiceSource final : public SettingsSource {
    Q_OBJECT
public:
    explicit SettingsServiceSource(SettingsService& settings, QObject* parent = nullptr);

    std::optional<QString> language() const override;
    AppThemeMode themeMode() const override;
    PersonalThemeColors personalThemeColors() const override;

private:
    SettingsService& m_settings;
};
