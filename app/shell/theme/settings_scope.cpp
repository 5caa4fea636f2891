#include "app/shell/theme/settings_scope.h"

#include "app/shell/theme/platform_brightness.h"

#include <QWidget>

SettingsScope::SettingsScope(QWidget* host, ThemeModeNotifier* notifier)
    : QObject(host)
    , m_notifier(notifier)
{
    setObjectName(QStringLiteral("settings_scope"));
}

SettingsScope* SettingsScope::lookup(const QWidget* widget)
{
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        auto* scope = w->findChild<SettingsScope*>(QString(), Qt::FindDirectChildrenOnly);
        if (!scope || !scope->m_notifier)
            continue;
        auto* target = const_cast<QWidget*>(widget);
        // One connection per widget, however often it asks.
        connect(scope->m_notifier, &ThemeModeNotifier::changed, target, qOverload<>(&QWidget::update), Qt::UniqueConnection);
        return scope;
    }
    return nullptr;
}

bool isLightThemeFor(const QWidget*, const SettingsSource& settings)
{
    switch (settings.themeMode()) {
    case AppThemeMode::light:
        return true;
    case AppThemeMode::dark:
        return false;
    case AppThemeMode::system:
        return PlatformBrightness::instance().isLight();
    }
    return false;
}

bool isLightTheme(const QWidget* widget)
{
    if (SettingsScope* scope = SettingsScope::lookup(widget))
        return isLightThemeFor(widget, *scope->notifier()->settings());
    return isLightThemeFor(widget, SettingsSource::instance());
}
