#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/color_math.h"

#include <gtest/gtest.h>

TEST(ColorMath, ParsesOnlyFullSixDigitHex)
{
    struct Case {
        const char* text;
        std::optional<QRgb> expected;
    };
    const Case cases[] = {
        { "#5B59C9", 0xFF5B59C9 },
        { "#5b59c9", 0xFF5B59C9 },
        { "5B59C9", std::nullopt },
        { "#5B59C9FF", std::nullopt },
        { " #5B59C9", std::nullopt },
        { "#5B59C9 ", std::nullopt },
        { "#FFF", std::nullopt },
        { "", std::nullopt },
        { "#GGGGGG", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(tryParseHexColor(QString::fromLatin1(c.text)), c.expected) << c.text;
    EXPECT_EQ(tryParseHexColor(std::nullopt), std::nullopt);
}

TEST(ColorMath, BlackOrWhiteByLuminance)
{
    EXPECT_EQ(blackOrWhiteFor(0xFF5B59C9), 0xFFFFFFFFu);
    EXPECT_EQ(blackOrWhiteFor(0xFF10B981), 0xFF000000u);
    EXPECT_EQ(blackOrWhiteFor(0xFFEF4444), 0xFF000000u);
    EXPECT_NEAR(relativeLuminance(0xFF5B59C9), 0.136, 0.002);
    EXPECT_NEAR(contrastRatio(0xFF5B59C9, 0xFFFFFFFF), 5.65, 0.02);
}

TEST(ColorMath, OpacityRoundsAndClamps)
{
    struct Case {
        double opacity;
        int alpha;
    };
    const Case cases[] = { { 0.5, 128 }, { 1.0, 255 }, { 128, 128 }, { 300, 255 }, { -0.2, 0 }, { 0.0, 0 } };
    for (const auto& c : cases)
        EXPECT_EQ(qAlpha(colorWithOpacity(0xFF123456, c.opacity)), c.alpha) << c.opacity;
    EXPECT_EQ(colorWithOpacity(0xFF123456, 0.5) & 0xFFFFFF, 0x123456u);
}

TEST(AppColorsTest, ReadableOnPrefersAccentThenTextPrimary)
{
    const AppColors light = AppColors::lightDefaults();
    EXPECT_EQ(light.readableOn(0xFFFFFFFF), light.accent);
    const AppColors dark = AppColors::darkDefaults();
    EXPECT_NEAR(contrastRatio(dark.accent, 0xFF0B0D11), 3.44, 0.02);
    EXPECT_EQ(dark.readableOn(0xFF0B0D11), dark.textPrimary);
    // Neither candidate readable: black or white by luminance.
    AppColors grey = dark;
    grey.accent = 0xFF808080;
    grey.textPrimary = 0xFF909090;
    EXPECT_EQ(grey.readableOn(0xFF888888), 0xFF000000u);
}

TEST(AppColorsTest, OnAccentTintOverLightAndDarkSurfaces)
{
    const AppColors light = AppColors::lightDefaults();
    const QRgb mixed = compositeOver(qRgba(0x5B, 0x59, 0xC9, 31), 0xFFFFFFFF);
    EXPECT_NEAR(contrastRatio(light.accent, mixed), 4.75, 0.03);
    EXPECT_EQ(light.onAccentTint(0.12, 0xFFFFFFFF), light.accent);
    const AppColors dark = AppColors::darkDefaults();
    EXPECT_EQ(dark.onAccentTint(0.12, 0xFF111419), dark.textPrimary);
}

TEST(AppColorsTest, LerpEndsAndMiddle)
{
    const AppColors a = AppColors::darkDefaults();
    const AppColors b = AppColors::lightDefaults();
    EXPECT_EQ(a.lerp(b, 0.0), a);
    EXPECT_EQ(a.lerp(b, 1.0), b);
    EXPECT_EQ(a.lerp(std::nullopt, 0.7), a);
    // 0x0B + (0xF2 - 0x0B) * 0.5 = 126.5, truncated
    EXPECT_EQ(qRed(a.lerp(b, 0.5).background), 126);
}

TEST(AppColorsTest, FromSchemeWithAndWithoutSchemeColors)
{
    ColorScheme scheme = ColorScheme::defaultDark();
    scheme.primary = 0xFFEF4444;
    scheme.background = 0xFF272C35;
    const AppColors defaults = AppColors::fromColorScheme(scheme);
    EXPECT_EQ(defaults.background, AppColors::darkDefaults().background);
    EXPECT_EQ(defaults.accent, 0xFFEF4444u);
    EXPECT_EQ(defaults.info, 0xFF7AA2F7u);
    const AppColors used = AppColors::fromColorScheme(scheme, true);
    EXPECT_EQ(used.background, 0xFF272C35u);
    EXPECT_EQ(used.border, scheme.outline);
    EXPECT_EQ(used.textMuted, AppColors::darkDefaults().textMuted);
    ColorScheme light = ColorScheme::defaultLight();
    light.primary = 0xFF10B981;
    EXPECT_EQ(AppColors::fromColorScheme(light).info, 0xFF10B981u);
}

TEST(AppColorsTest, CopyWithKeepsFixedTones)
{
    AppColors::Replacements r;
    r.accent = 0xFF000001;
    const AppColors c = AppColors::darkDefaults().copyWith(0xFF123456, r);
    EXPECT_EQ(c.navigation, 0xFF123456u);
    EXPECT_EQ(c.accent, 0xFF000001u);
    EXPECT_EQ(c.success, AppColors::darkDefaults().success);
}
