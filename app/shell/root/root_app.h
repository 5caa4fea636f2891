#pragma once

// The top-level view of the application: the main window with its route stack (Navigator)
// and, above it, the in-window overlay (AppOverlay) that holds the app-wide banners and the
// toasts, so they lie above every route and dialog. It keeps the theme, the locale and the
// title in step with the settings, the operator's branding and the theme controller.
//
// Threads: main thread. Every handler checks the view is still alive (context objects).

#include "app/runtime/future.h"
#include "app/shell/theme/app_theme.h"
#include "app/storage/app_theme_mode.h"
#include "app/storage/personal_theme_colors.h"

#include <QLocale>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AppOverlay;
class AppThemeController;
class BrandingSource;
class CoreStateSource;
class KillSwitchSource;
class Navigator;
class SettingsSource;
class KillSwitchBannerHost;
class KillSwitchOverlayHost;
class ConnectionLostBannerHost;
class ManualProxyNoticeHost;

class RootApp : public QWidget {
    Q_OBJECT
public:
    // Builds the home route (the authentication gate) from the start-up prerequisites.
    using HomeFactory = std::function<QWidget*(Future<void> prerequisites, QWidget* parent)>;

    struct Neighbours {
        SettingsSource* settings = nullptr; // default: SettingsSource::instance()
        BrandingSource* branding = nullptr; // default: BrandingSource::instance()
        AppThemeController* themeController = nullptr; // default: AppThemeController::instance()
        KillSwitchSource* killSwitch = nullptr; // none: no service-paused layer
        CoreStateSource* core = nullptr; // none: no fail-closed, connection-lost, manual-proxy layers
    };

    // The supported locales, in this order: en, zh, zh_TW, ar.
    static const QList<QLocale>& supportedLocales();
    // The locale the language setting asks for; nothing follows the system.
    static std::optional<QLocale> localeFromSetting(const std::optional<QString>& setting);
    // Exact match, then the same language, else the first supported locale.
    static QLocale resolveLocale(const std::optional<QLocale>& requested, const QList<QLocale>& preferred);

    explicit RootApp(Future<void> prerequisites, HomeFactory home = {});
    RootApp(Future<void> prerequisites, HomeFactory home, Neighbours neighbours, QWidget* parent = nullptr);
    ~RootApp() override;

    Navigator* navigator() const { return m_navigator; }
    AppOverlay* overlay() const { return m_overlay; }

    // Hands the loaded branding and the personal colours to the theme controller.
    void applyThemeBranding();

    // The four app-wide layers start after the first frame; the runner need not call this.
    void startLayers();

    QLocale locale() const { return m_locale; }
    bool isChinese() const;
    bool isLight() const { return m_light; }
    const AppThemePtr& theme() const { return m_theme; }
    // How often the frame was rebuilt (title, theme, locale); for tests and diagnostics.
    int buildCount() const { return m_buildCount; }
    int themeRevision() const { return m_themeRevision; }

    KillSwitchBannerHost* killSwitchBannerHost() const { return m_killSwitchBanner; }
    KillSwitchOverlayHost* killSwitchOverlayHost() const { return m_killSwitchOverlay; }
    ConnectionLostBannerHost* connectionLostBannerHost() const { return m_connectionLost; }
    ManualProxyNoticeHost* manualProxyNoticeHost() const { return m_manualProxy; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void settingsChanged();
    void themeChanged();
    void rebuild();
    void applyColors();

    Neighbours m_neighbours;
    Future<void> m_prerequisites;
    Navigator* m_navigator;
    AppOverlay* m_overlay;

    QString m_lastLanguage;
    AppThemeMode m_lastThemeMode;
    PersonalThemeColors m_lastColors;
    int m_themeRevision = 0;
    int m_buildCount = 0;
    bool m_light = false;
    bool m_layersStarted = false;
    QLocale m_locale;
    AppThemePtr m_theme;

    KillSwitchBannerHost* m_killSwitchBanner = nullptr;
    KillSwitchOverlayHost* m_killSwitchOverlay = nullptr;
    ConnectionLostBannerHost* m_connectionLost = nullptr;
    ManualProxyNoticeHost* m_manualProxy = nullptr;
};
