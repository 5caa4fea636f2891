#include "app/shell/root/root_app.h"

#include "app/log/secure_logger.h"
#include "app/presenters/branding_source.h"
#include "app/presenters/settings_source.h"
#include "app/runtime/clock.h"
#include "app/shell/app_overlay.h"
#include "app/shell/kit/boot_splash.h"
#include "app/shell/kit/focus_ring.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/layers/connection_lost_banner_host.h"
#include "app/shell/layers/kill_switch_banner_host.h"
#include "app/shell/layers/kill_switch_overlay_host.h"
#include "app/shell/layers/manual_proxy_notice_host.h"
#include "app/shell/navigator.h"
#include "app/shell/theme/app_fonts.h"
#include "app/shell/theme/app_style.h"
#include "app/shell/theme/app_theme_controller.h"
#include "app/shell/theme/platform_brightness.h"
#include "app/shell/theme/settings_scope.h"
#include "app/shell/theme/theme_builder.h"
#include "app/shell/theme/theme_scope.h"

#include <QPointer>

static ThemeModeNotifier* processThemeModeNotifier(SettingsSource* settings)
{
    // Created on the first build and kept for the life of the process. Should the settings it
    // was made with go away (a root built over settings that did not outlive it), it follows
    // the next root's settings rather than a dead object.
    static ThemeModeNotifier* notifier = new ThemeModeNotifier(settings);
    notifier->adoptIfOrphaned(settings);
    return notifier;
}

const QList<QLocale>& RootApp::supportedLocales()
{
    static const QList<QLocale> locales { QLocale(QLocale::English), QLocale(QLocale::Chinese), QLocale(QLocale::Chinese, QLocale::Taiwan),
        QLocale(QLocale::Arabic) };
    return locales;
}

std::optional<QLocale> RootApp::localeFromSetting(const std::optional<QString>& setting)
{
    if (!setting)
        return std::nullopt;
    static const QList<std::pair<QString, QLocale>> table {
        { QStringLiteral("en"), QLocale(QLocale::English) },
        { QStringLiteral("zh"), QLocale(QLocale::Chinese) },
        { QStringLiteral("zh_TW"), QLocale(QLocale::Chinese, QLocale::Taiwan) },
        { QStringLiteral("ja"), QLocale(QLocale::Japanese) },
        { QStringLiteral("ko"), QLocale(QLocale::Korean) },
        { QStringLiteral("ru"), QLocale(QLocale::Russian) },
        { QStringLiteral("hi"), QLocale(QLocale::Hindi) },
        { QStringLiteral("es"), QLocale(QLocale::Spanish) },
        { QStringLiteral("pt"), QLocale(QLocale::Portuguese) },
        { QStringLiteral("fr"), QLocale(QLocale::French) },
        { QStringLiteral("de"), QLocale(QLocale::German) },
        { QStringLiteral("ar"), QLocale(QLocale::Arabic) },
        { QStringLiteral("tr"), QLocale(QLocale::Turkish) },
        { QStringLiteral("vi"), QLocale(QLocale::Vietnamese) },
        { QStringLiteral("th"), QLocale(QLocale::Thai) },
        { QStringLiteral("id"), QLocale(QLocale::Indonesian) },
    };
    for (const auto& [code, locale] : table)
        if (*setting == code)
            return locale;
    return std::nullopt;
}

QLocale RootApp::resolveLocale(const std::optional<QLocale>& requested, const QList<QLocale>& preferred)
{
    const QList<QLocale>& supported = supportedLocales();
    const QList<QLocale> wanted = requested ? QList<QLocale> { *requested } : preferred;
    // A Chinese locale with a script (zh_Hant_TW) still names its country; Qt fills in a
    // default country for a bare language, so "exact" compares the country only when the
    // supported entry names one.
    // The wanted locales are tried in order of preference: a later one never wins over an
    // earlier one that the list supports.
    for (const QLocale& want : wanted) {
        if (want.language() == QLocale::Chinese && want.territory() == QLocale::Taiwan)
            return supported[2];
        for (const QLocale& s : supported)
            if (s.language() == want.language())
                return s;
    }
    return supported.first();
}

RootApp::RootApp(Future<void> prerequisites, HomeFactory home)
    : RootApp(std::move(prerequisites), std::move(home), Neighbours {})
{
}

RootApp::RootApp(Future<void> prerequisites, HomeFactory home, Neighbours neighbours, QWidget* parent)
    : QWidget(parent)
    , m_neighbours(neighbours)
    , m_prerequisites(std::move(prerequisites))
{
    if (!m_neighbours.settings)
        m_neighbours.settings = &SettingsSource::instance();
    if (!m_neighbours.branding)
        m_neighbours.branding = &BrandingSource::instance();
    if (!m_neighbours.themeController)
        m_neighbours.themeController = &AppThemeController::instance();

    AppStyle::install();
    FocusRing::install();
    setObjectName(QStringLiteral("root_app"));
    setAttribute(Qt::WA_StyledBackground);
    setAutoFillBackground(true);
    setFont(appFont(14));
    resize(1280, 720);

    new SettingsScope(this, processThemeModeNotifier(m_neighbours.settings));
    m_navigator = new Navigator(this);
    m_overlay = new AppOverlay(this);

    // The four app-wide layers, outermost first; each puts its entry into the overlay.
    auto chinese = [guard = QPointer<RootApp>(this)] { return guard && guard->isChinese(); };
    if (m_neighbours.killSwitch)
        m_killSwitchBanner = new KillSwitchBannerHost(m_overlay, m_neighbours.killSwitch, chinese, m_navigator, this);
    if (m_neighbours.core) {
        m_killSwitchOverlay = new KillSwitchOverlayHost(m_overlay, m_neighbours.core, chinese, this);
        m_connectionLost = new ConnectionLostBannerHost(m_overlay, m_neighbours.core, chinese, this);
        m_manualProxy = new ManualProxyNoticeHost(m_overlay, m_neighbours.core, chinese, std::chrono::seconds(2), this);
    }

    // Mounting: snapshot, subscribe, attach to the prerequisites, feed the controller.
    m_lastLanguage = m_neighbours.settings->language().value_or(QStringLiteral("auto"));
    m_lastThemeMode = m_neighbours.settings->themeMode();
    m_lastColors = m_neighbours.settings->personalThemeColors();
    connect(m_neighbours.settings, &SettingsSource::changed, this, &RootApp::settingsChanged);
    connect(m_neighbours.branding, &BrandingSource::configApplied, this, [this](ThemeBrandingPtr branding) {
        m_neighbours.themeController->update(std::move(branding), m_neighbours.settings->personalThemeColors());
    });
    m_prerequisites.onReady(this, [this] {
        if (m_prerequisites.hasError())
            consolePrint(QStringLiteral("[Main] Startup prerequisites failed: ") + describeException(m_prerequisites.error()));
        settingsChanged();
    });
    applyThemeBranding();
    connect(m_neighbours.themeController, &AppThemeController::changed, this, &RootApp::themeChanged);
    connect(&PlatformBrightness::instance(), &PlatformBrightness::changed, this, [this] {
        if (m_lastThemeMode == AppThemeMode::system)
            rebuild();
    });
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, &RootApp::applyColors);

    rebuild();
    m_navigator->setHome(home ? home(m_prerequisites, m_navigator) : new BootSplash(m_navigator));
}

RootApp::~RootApp() = default;

bool RootApp::isChinese() const
{
    return m_locale.language() == QLocale::Chinese;
}

void RootApp::applyThemeBranding()
{
    m_neighbours.themeController->update(m_neighbours.branding->loadedBranding(), m_neighbours.settings->personalThemeColors());
}

void RootApp::settingsChanged()
{
    const QString language = m_neighbours.settings->language().value_or(QStringLiteral("auto"));
    const AppThemeMode mode = m_neighbours.settings->themeMode();
    const PersonalThemeColors colors = m_neighbours.settings->personalThemeColors();
    if (language == m_lastLanguage && mode == m_lastThemeMode && colors == m_lastColors)
        return;
    const bool colorsDiffer = colors != m_lastColors;
    m_lastLanguage = language;
    m_lastThemeMode = mode;
    m_lastColors = colors;
    if (colorsDiffer) {
        const int revision = m_themeRevision;
        applyThemeBranding();
        if (revision == m_themeRevision)
            rebuild();
        return;
    }
    rebuild();
}

void RootApp::themeChanged()
{
    ++m_themeRevision;
    rebuild();
}

void RootApp::rebuild()
{
    ++m_buildCount;
    switch (m_lastThemeMode) {
    case AppThemeMode::light:
        m_light = true;
        break;
    case AppThemeMode::dark:
        m_light = false;
        break;
    case AppThemeMode::system:
        m_light = PlatformBrightness::instance().isLight();
        break;
    }

    const ThemeBrandingPtr branding = m_neighbours.branding->loadedBranding();
    setWindowTitle(branding ? branding->appName : QStringLiteral("velmora"));

    AppThemeController& controller = *m_neighbours.themeController;
    m_theme = themeFor(controller.colorScheme(m_light), controller.tokens(m_light), m_light, controller.effectiveNavigationColor(m_light));
    ThemeScope::instance().setTheme(m_theme);

    const std::optional<QLocale> requested = localeFromSetting(m_neighbours.settings->language());
    QList<QLocale> preferred;
    for (const QString& name : QLocale::system().uiLanguages())
        preferred.append(QLocale(name));
    m_locale = resolveLocale(requested, preferred);
    const bool newLanguage = LocaleController::instance().locale() != m_locale;
    // The direction first: what the new language rebuilds is laid out in its direction.
    if (layoutDirection() != layoutDirectionFor(m_locale))
        setLayoutDirection(layoutDirectionFor(m_locale));
    LocaleController::instance().setLocale(m_locale);
    if (newLanguage) {
        // The root shell builds its pages again on the controller's signal; the app-wide bars
        // shown now are this view's to reword.
        if (m_connectionLost)
            m_connectionLost->retranslate();
        if (m_manualProxy)
            m_manualProxy->retranslate();
    }
    applyColors();
}

void RootApp::applyColors()
{
    const ThemeScope& scope = ThemeScope::instance();
    if (!scope.theme())
        return;
    setPalette(qtPaletteFor(scope.colors(), scope.theme()->scheme));
    AppStyle::applyTooltipLook(scope.theme()->scheme);
}

void RootApp::startLayers()
{
    if (m_layersStarted)
        return;
    m_layersStarted = true;
    if (m_killSwitchBanner)
        m_killSwitchBanner->start();
    if (m_killSwitchOverlay)
        m_killSwitchOverlay->start();
    if (m_connectionLost)
        m_connectionLost->start();
    if (m_manualProxy)
        m_manualProxy->start();
}

void RootApp::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The layers start after the first frame, and only if still shown then.
    Clock::instance().singleShot(Duration(0), this, [this] {
        if (isVisible())
            startLayers();
    });
}

void RootApp::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_navigator->setGeometry(rect());
    m_overlay->relayout();
}
