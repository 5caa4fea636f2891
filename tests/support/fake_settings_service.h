#pragma once

// Settings as the screen layer sees them, changed directly by tests.

#include "app/presenters/settings_source.h"

class FakeSettingsService : public SettingsSource {
public:
    std::optional<QString> language() const override { return m_language; }
    AppThemeMode themeMode() const override { return m_mode; }
    PersonalThemeColors personalThemeColors() const override { return m_colors; }

    // Each setter notifies, as the settings service does after every change.
    void setLanguage(std::optional<QString> language)
    {
        m_language = std::move(language);
        emit changed();
    }
    void setThemeMode(AppThemeMode mode)
    {
        m_mode = mode;
        emit changed();
    }
    void setPersonalThemeColors(const PersonalThemeColors& colors)
    {
        m_colors = colors;
        emit changed();
    }
    void notifyUnrelatedChange() { emit changed(); }

private:
    std::optional<QString> m_language;
    AppThemeMode m_mode = AppThemeMode::dark;
    PersonalThemeColors m_colors;
};
