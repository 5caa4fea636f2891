#include "app/shell/theme/app_theme_controller.h"
#include "app/shell/theme/theme_builder.h"
#include "app/shell/theme/theme_scope.h"

#include "tests/support/fake_airport_service.h"
#include "tests/support/fixtures.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
PersonalThemeColors personal(std::optional<QString> primary, std::optional<QString> darkBackground = std::nullopt,
    std::optional<QString> darkNavigation = std::nullopt)
{
    PersonalThemeColors p;
    p.primaryColor = std::move(primary);
    p.darkBackgroundColor = std::move(darkBackground);
    p.darkNavigationColor = std::move(darkNavigation);
    return p;
}
} // namespace

TEST(AppThemeControllerTest, NothingCustomisedGivesConstantSchemes)
{
    AppThemeController controller;
    EXPECT_EQ(controller.colorScheme(false), ColorScheme::defaultDark());
    EXPECT_EQ(controller.colorScheme(true), ColorScheme::defaultLight());
    EXPECT_EQ(controller.navigationColor(false), 0xFF111419u);
    EXPECT_EQ(controller.navigationColor(true), 0xFFFFFFFFu);
    EXPECT_EQ(controller.tokens(true)->warningForeground, 0xFFD97706u);
    EXPECT_EQ(controller.tokens(false)->warningForeground, 0xFFFBBF24u);
}

TEST(AppThemeControllerTest, PersonalPrimaryComputesFromDefaultBranding)
{
    AppThemeController controller;
    controller.update(nullptr, personal(QStringLiteral("#EF4444")));
    for (bool light : { false, true }) {
        EXPECT_EQ(controller.colorScheme(light).primary, 0xFFEF4444u);
        EXPECT_EQ(controller.colorScheme(light).onPrimary, 0xFF000000u);
    }
    const ColorScheme dark = controller.colorScheme(false);
    EXPECT_EQ(dark.surface, 0xFF0B0D11u);
    EXPECT_EQ(dark.surfaceVariant, 0xFF111419u);
    // The computed scheme, not the constant one: tertiary comes from the fallback.
    EXPECT_EQ(dark.tertiary, 0xFF10B981u);
    EXPECT_EQ(controller.navigationColor(false), 0xFF0B0D11u);
}

TEST(AppThemeControllerTest, OnlyDarkBackgroundStaysPlain)
{
    AppThemeController controller;
    controller.update(nullptr, personal(std::nullopt, QStringLiteral("#272C35")));
    const ColorScheme dark = controller.colorScheme(false);
    EXPECT_EQ(dark.background, 0xFF272C35u);
    EXPECT_EQ(dark.surface, 0xFF111419u);
    EXPECT_EQ(dark.surfaceVariant, 0xFF191D24u);
}

TEST(AppThemeControllerTest, BrandingPrimaryAcceptedOnlyInFullForm)
{
    struct Case {
        const char* text;
        QRgb expected;
    };
    const Case cases[] = { { "#ef4444", 0xFFEF4444 }, { "EF4444", 0xFF5B59C9 }, { "#EF4444FF", 0xFF5B59C9 }, { " #EF4444", 0xFF5B59C9 } };
    for (const auto& c : cases) {
        AppThemeController controller;
        controller.update(
            FakeAirportService::branding(QStringLiteral("X"), { { QStringLiteral("primary_color"), QString::fromLatin1(c.text) } }), {});
        EXPECT_EQ(controller.primaryColor(), c.expected) << c.text;
        EXPECT_EQ(controller.colorScheme(true).primary, c.expected) << c.text;
    }
}

TEST(AppThemeControllerTest, PersonalNavigationOnlyReachesEffectiveNavigation)
{
    AppThemeController controller;
    controller.update(nullptr, personal(std::nullopt, std::nullopt, QStringLiteral("#123456")));
    EXPECT_EQ(controller.effectiveNavigationColor(false), 0xFF123456u);
    EXPECT_EQ(controller.colorScheme(false).surface, 0xFF111419u);
    EXPECT_EQ(controller.effectiveNavigationColor(true), 0xFFFFFFFFu);
}

TEST(AppThemeControllerTest, UpdateComparesBrandingByIdentityAndTextsAsTexts)
{
    AppThemeController controller;
    QSignalSpy spy(&controller, &AppThemeController::changed);
    auto branding = FakeAirportService::branding(QStringLiteral("A"));
    controller.update(branding, {});
    controller.update(branding, {});
    EXPECT_EQ(spy.count(), 1);
    controller.update(FakeAirportService::branding(QStringLiteral("A")), {});
    EXPECT_EQ(spy.count(), 2);
    const auto tokensBefore = controller.tokens(true);
    controller.update(controller.branding(), personal(QStringLiteral("bad")));
    controller.update(controller.branding(), personal(QStringLiteral("worse")));
    EXPECT_EQ(spy.count(), 4);
    EXPECT_NE(controller.tokens(true), tokensBefore);
}

TEST(AppThemeControllerTest, WarningTokensFromBrandingFallback)
{
    AppThemeController controller;
    controller.update(FakeAirportService::branding(QStringLiteral("A")), {});
    EXPECT_EQ(controller.tokens(false)->warningForeground, 0xFFF59E0Bu);
    EXPECT_EQ(controller.tokens(false)->warningTint, 0x1AF59E0Bu);
    // 0xF5*0.8=196, 0x9E*0.8=126.4, 0x0B*0.8=8.8 truncated
    EXPECT_EQ(controller.tokens(true)->warningForeground, qRgba(196, 126, 8, 255));
}

TEST(PersonalThemeColorsTest, JsonKeepsOrderAndNulls)
{
    EXPECT_EQ(personal(QStringLiteral("#EF4444")).toJson(),
        QStringLiteral("{\"version\":1,\"primaryColor\":\"#EF4444\",\"lightBackgroundColor\":null,"
                       "\"lightNavigationColor\":null,\"darkBackgroundColor\":null,\"darkNavigationColor\":null}"));
    EXPECT_EQ(PersonalThemeColors::fromJson(personal(QStringLiteral("#EF4444")).toJson()), personal(QStringLiteral("#EF4444")));
}

TEST(ThemeBuilderTest, CacheHoldsOneEntry)
{
    const auto tokens = AppThemeTokens::defaultDark();
    const auto a = themeFor(ColorScheme::defaultDark(), tokens, false, 0xFF111419);
    EXPECT_EQ(themeFor(ColorScheme::defaultDark(), tokens, false, 0xFF111419), a);
    const auto b = themeFor(ColorScheme::defaultLight(), AppThemeTokens::defaultLight(), true, 0xFFFFFFFF);
    EXPECT_NE(b, a);
    EXPECT_NE(themeFor(ColorScheme::defaultDark(), tokens, false, 0xFF111419), a);
    const auto fresh = std::make_shared<const AppThemeTokens>(*tokens);
    EXPECT_NE(
        themeFor(ColorScheme::defaultDark(), fresh, false, 0xFF111419), themeFor(ColorScheme::defaultDark(), tokens, false, 0xFF111419));
}

TEST(ThemeBuilderTest, DarkThemeFromConstantScheme)
{
    const auto theme = buildAppTheme(ColorScheme::defaultDark(), AppThemeTokens::defaultDark(), false, 0xFF111419);
    EXPECT_EQ(theme->colors.surface, 0xFF111419u);
    EXPECT_EQ(theme->colors.border, 0x1AFFFFFFu);
    EXPECT_EQ(theme->colors.surfaceRaised, 0xFF191D24u);
    EXPECT_EQ(theme->colors.background, 0xFF0B0D11u);
    EXPECT_EQ(theme->style(TextRole::bodyMedium).color, theme->colors.textSecondary);
    EXPECT_EQ(theme->style(TextRole::bodySmall).color, theme->colors.textMuted);
    EXPECT_EQ(theme->style(TextRole::labelSmall).color, theme->colors.textMuted);
    EXPECT_EQ(theme->style(TextRole::titleLarge).color, theme->colors.textPrimary);
    EXPECT_EQ(theme->style(TextRole::titleLarge).font().families().first(), QStringLiteral("Segoe UI"));
    EXPECT_TRUE(theme->style(TextRole::titleLarge).font().families().contains(QStringLiteral("Noto Sans CJK SC")));
}

class ThemeTransitionTest : public VirtualTimeTest { };

TEST_F(ThemeTransitionTest, InterpolatesOverTwoHundredMilliseconds)
{
    ThemeScope scope;
    const auto dark = buildAppTheme(ColorScheme::defaultDark(), AppThemeTokens::defaultDark(), false, 0xFF111419);
    const auto light = buildAppTheme(ColorScheme::defaultLight(), AppThemeTokens::defaultLight(), true, 0xFFFFFFFF);
    scope.setTheme(dark);
    EXPECT_EQ(scope.colors(), dark->colors);
    scope.setTheme(light);
    EXPECT_EQ(scope.colors(), dark->colors);
    advance(96ms);
    const int red = qRed(scope.colors().background);
    EXPECT_GT(red, qRed(dark->colors.background));
    EXPECT_LT(red, qRed(light->colors.background));
    advance(120ms);
    EXPECT_EQ(scope.colors(), light->colors);
    EXPECT_FALSE(scope.isTransitioning());
}
