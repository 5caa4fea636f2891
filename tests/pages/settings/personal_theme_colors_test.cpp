// The personal colour editor offscreen: what typing, the sliders and the resets do to a slot
// (form and contrast checks, the error texts, Apply), and what Apply, Reset all, Cancel and a
// failed save leave in the stored preference.

#include "app/pages/settings/personal_theme_colors_panel.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/theme/app_theme_controller.h"
#include "tests/pages/settings/settings_page_rig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSlider>

namespace {

using Slot = ThemeColorSlot;

class PersonalColorsTest : public SettingsPageRig {
protected:
    // The built-in branding: accent #5B59C9, light page #F2F7FB, light bar #FFFFFF, dark page
    // #0B0D11, dark bar #111419, against the themes' primary, secondary and muted text colours.
    static PersonalThemeColorsPanel::Inputs brandingInputs()
    {
        PersonalThemeColorsPanel::Inputs inputs;
        inputs.airportDefaults = { 0xFF5B59C9, 0xFFF2F7FB, 0xFFFFFFFF, 0xFF0B0D11, 0xFF111419 };
        inputs.contrastTextColors.insert(int(Slot::lightBackground), { 0xFF111827, 0xFF6B7280, 0xFF667085 });
        inputs.contrastTextColors.insert(int(Slot::darkBackground), { 0xFFF4F6F8, 0xFF9299A5, 0xFF7D8591 });
        return inputs;
    }
    template <typename T = QWidget> static T* part(QWidget& panel, const QString& key) { return panel.findChild<T*>(key); }
    static QString slotKey(const char* prefix, Slot slot) { return QLatin1String(prefix) + themeColorSlotName(slot); }
    static QString errorOf(QWidget& panel, Slot slot)
    {
        auto* label = part<QLabel>(panel, slotKey("personal_theme_color_error_", slot));
        return label && !label->isHidden() ? label->text() : QString();
    }
    static bool enabled(QWidget& panel, const char* key) { return part<TapSurface>(panel, QLatin1String(key))->isActive(); }
    static void typeInto(QWidget& panel, Slot slot, const QString& text)
    {
        auto* field = part<QLineEdit>(panel, slotKey("personal_theme_color_input_", slot));
        field->selectAll();
        field->del();
        QTest::keyClicks(field, text);
    }

    PersonalThemeColorsPanel* openEditor()
    {
        show();
        spawned = PersonalThemeColorsPanel::open(page, settings, AppThemeController::instance());
        settleLong();
        return find<PersonalThemeColorsPanel>("personal_theme_colors_panel");
    }
    std::optional<QJsonObject> storedColors() const
    {
        const std::optional<PreferenceValue> value = store->persisted(QStringLiteral("settings_user_theme_colors_v1"));
        if (!value || !std::holds_alternative<QString>(*value))
            return std::nullopt;
        return QJsonDocument::fromJson(std::get<QString>(*value).toUtf8()).object();
    }

    Future<void> spawned;
};

TEST_F(PersonalColorsTest, TypedTextsAreCheckedForFormAndForContrastOnThePageBackgroundsOnly)
{
    struct Case {
        Slot slot;
        const char* text;
        bool valid;
        const char* error;
        QRgb swatch; // the slot's colour after the edit
    };
    const Case cases[] = {
        // The light theme's own primary text colour: contrast 1.
        { Slot::lightBackground, "#111827", false, "Not enough text contrast", 0xFFF2F7FB },
        // Navigation bars are only checked for their form.
        { Slot::lightNavigation, "#111827", true, "", 0xFF111827 },
        { Slot::primary, "#12", false, "Use #RRGGBB", 0xFF5B59C9 },
        { Slot::primary, "5B59C9", false, "Use #RRGGBB", 0xFF5B59C9 },
        { Slot::primary, "#5B59C9FF", false, "Use #RRGGBB", 0xFF5B59C9 },
        { Slot::lightBackground, "#ffffff", true, "", 0xFFFFFFFF },
        { Slot::lightBackground, "#AABBCC", false, "Not enough text contrast", 0xFFF2F7FB },
        { Slot::darkBackground, "#FFFFFF", false, "Not enough text contrast", 0xFF0B0D11 },
        { Slot::darkBackground, "#000000", true, "", 0xFF000000 },
        // The dark muted text reaches only 4.37 on #202020.
        { Slot::darkBackground, "#202020", false, "Not enough text contrast", 0xFF0B0D11 },
        { Slot::darkNavigation, "#FFFFFF", true, "", 0xFFFFFFFF },
    };
    for (const Case& c : cases) {
        PersonalThemeColorsPanel panel(brandingInputs(), &window);
        panel.resize(480, 900);
        panel.QWidget::show();
        typeInto(panel, c.slot, QString::fromLatin1(c.text));
        const std::string name = themeColorSlotName(c.slot).toStdString() + " " + c.text;
        EXPECT_EQ(panel.slotValid(c.slot), c.valid) << name;
        EXPECT_EQ(errorOf(panel, c.slot), QString::fromLatin1(c.error)) << name;
        EXPECT_EQ(panel.slotRgb(c.slot), c.swatch) << name;
        EXPECT_EQ(panel.selectedSlot(), c.slot) << name;
        EXPECT_TRUE(panel.slotOverridden(c.slot)) << name;
        EXPECT_EQ(part<RoundedBox>(panel, QStringLiteral("personal_theme_color_preview"))->fillColor(), c.swatch) << name;
        EXPECT_EQ(enabled(panel, "personal_theme_color_apply"), c.valid) << name;
        EXPECT_TRUE(enabled(panel, "personal_theme_color_reset_all")) << name;
        EXPECT_TRUE(enabled(panel, "personal_theme_color_cancel")) << name;
    }
}

TEST_F(PersonalColorsTest, SlidersEditTheSelectedSlotAndAreCheckedLikeTyping)
{
    PersonalThemeColorsPanel panel(brandingInputs(), &window);
    panel.resize(480, 900);
    panel.QWidget::show();
    auto* red = part<QSlider>(panel, QStringLiteral("personal_theme_color_slider_R"));
    auto* green = part<QSlider>(panel, QStringLiteral("personal_theme_color_slider_G"));
    auto* blue = part<QSlider>(panel, QStringLiteral("personal_theme_color_slider_B"));
    auto* accentField = part<QLineEdit>(panel, QStringLiteral("personal_theme_color_input_primary"));
    EXPECT_EQ(green->value(), 0x59);
    EXPECT_FALSE(panel.slotOverridden(Slot::primary));

    green->setValue(255);
    EXPECT_EQ(accentField->text(), QStringLiteral("#5BFFC9"));
    EXPECT_EQ(panel.slotRgb(Slot::primary), 0xFF5BFFC9u);
    EXPECT_TRUE(panel.slotOverridden(Slot::primary));
    EXPECT_TRUE(panel.slotValid(Slot::primary));

    // On the light page background the same sliders can fail the contrast test, and mend it.
    panel.select(Slot::lightBackground);
    EXPECT_EQ(red->value(), 0xF2);
    red->setValue(0x11);
    green->setValue(0x18);
    blue->setValue(0x27);
    EXPECT_EQ(part<QLineEdit>(panel, QStringLiteral("personal_theme_color_input_lightBackground"))->text(), QStringLiteral("#111827"));
    EXPECT_EQ(errorOf(panel, Slot::lightBackground), QStringLiteral("Not enough text contrast"));
    EXPECT_FALSE(enabled(panel, "personal_theme_color_apply"));
    red->setValue(255);
    green->setValue(255);
    blue->setValue(255);
    EXPECT_TRUE(panel.slotValid(Slot::lightBackground));
    EXPECT_TRUE(enabled(panel, "personal_theme_color_apply"));
    EXPECT_EQ(panel.slotRgb(Slot::primary), 0xFF5BFFC9u) << "the accent keeps its own colour";
}

TEST_F(PersonalColorsTest, AResetSlotFollowsItsDefaultEvenWhenTheDefaultFailsTheContrastTest)
{
    // The built-in light page (#F2F7FB) gives the secondary text only 4.48; a stored override
    // failing the test is marked when the editor opens.
    PersonalThemeColorsPanel::Inputs inputs = brandingInputs();
    inputs.overrides[int(Slot::lightBackground)] = QStringLiteral("#AABBCC");
    PersonalThemeColorsPanel panel(inputs, &window);
    panel.resize(480, 900);
    panel.QWidget::show();
    EXPECT_FALSE(panel.slotValid(Slot::lightBackground));
    EXPECT_EQ(errorOf(panel, Slot::lightBackground), QStringLiteral("Not enough text contrast"));
    EXPECT_FALSE(enabled(panel, "personal_theme_color_apply"));
    EXPECT_TRUE(part<TapSurface>(panel, QStringLiteral("personal_theme_color_reset_lightBackground"))->isActive());
    EXPECT_FALSE(part<TapSurface>(panel, QStringLiteral("personal_theme_color_reset_primary"))->isActive());

    QTest::mouseClick(part(panel, QStringLiteral("personal_theme_color_reset_lightBackground")), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_TRUE(panel.slotValid(Slot::lightBackground));
    EXPECT_FALSE(panel.slotOverridden(Slot::lightBackground));
    EXPECT_EQ(panel.slotRgb(Slot::lightBackground), 0xFFF2F7FBu);
    EXPECT_EQ(part<QLineEdit>(panel, QStringLiteral("personal_theme_color_input_lightBackground"))->text(), QStringLiteral("#F2F7FB"));
    EXPECT_EQ(errorOf(panel, Slot::lightBackground), QString());
    EXPECT_TRUE(enabled(panel, "personal_theme_color_apply"));
}

TEST_F(PersonalColorsTest, ApplyHandsBackTheOverriddenSlotsInUpperCaseAndNoneForTheOthers)
{
    PersonalThemeColorsPanel panel(brandingInputs(), &window);
    panel.resize(480, 900);
    panel.QWidget::show();
    QList<std::optional<ThemeColorDraft>> submitted;
    QObject::connect(&panel, &PersonalThemeColorsPanel::submitted, &panel, [&](std::optional<ThemeColorDraft> d) { submitted << d; });
    typeInto(panel, Slot::lightNavigation, QStringLiteral("#a1b2c3"));
    QTest::mouseClick(part(panel, QStringLiteral("personal_theme_color_apply")), Qt::LeftButton, {}, QPoint(4, 4));
    QTest::mouseClick(part(panel, QStringLiteral("personal_theme_color_cancel")), Qt::LeftButton, {}, QPoint(4, 4));
    ASSERT_EQ(submitted.size(), 1) << "only the first submission counts";
    ASSERT_TRUE(submitted[0]);
    const ThemeColorDraft& draft = *submitted[0];
    EXPECT_EQ(draft[int(Slot::lightNavigation)], std::optional(QStringLiteral("#A1B2C3")));
    for (Slot other : { Slot::primary, Slot::lightBackground, Slot::darkBackground, Slot::darkNavigation })
        EXPECT_EQ(draft[int(other)], std::nullopt) << themeColorSlotName(other).toStdString();
    EXPECT_TRUE(panel.busy());
    EXPECT_FALSE(enabled(panel, "personal_theme_color_reset_all"));
    EXPECT_FALSE(part<QLineEdit>(panel, QStringLiteral("personal_theme_color_input_primary"))->isEnabled());
}

TEST_F(PersonalColorsTest, ApplyStoresTheOverridesInUpperCaseAndOnlyThem)
{
    PersonalThemeColorsPanel* panel = openEditor();
    ASSERT_NE(panel, nullptr);
    typeInto(*panel, Slot::primary, QStringLiteral("#aabbcc"));
    typeInto(*panel, Slot::darkNavigation, QStringLiteral("#0a0b0c"));
    tap("personal_theme_color_apply");
    settleLong();
    EXPECT_FALSE(shown("personal_theme_colors_panel"));
    const std::optional<QJsonObject> stored = storedColors();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value(QStringLiteral("version")).toInt(), 1);
    EXPECT_EQ(stored->value(QStringLiteral("primaryColor")).toString(), QStringLiteral("#AABBCC"));
    EXPECT_EQ(stored->value(QStringLiteral("darkNavigationColor")).toString(), QStringLiteral("#0A0B0C"));
    for (const char* key : { "lightBackgroundColor", "lightNavigationColor", "darkBackgroundColor" })
        EXPECT_TRUE(stored->value(QLatin1String(key)).isNull()) << key;
    EXPECT_TRUE(toastText().isEmpty());
}

TEST_F(PersonalColorsTest, ResetAllStoresNullForAllFiveAndCancelStoresNothing)
{
    awaitFuture(settings.setPersonalThemeColors(QStringLiteral("#AABBCC"), QStringLiteral("#FFFFFF"), QStringLiteral("#EEEEEE"),
        QStringLiteral("#000000"), QStringLiteral("#101010")));
    store->writeLog.clear();

    PersonalThemeColorsPanel* panel = openEditor();
    ASSERT_NE(panel, nullptr);
    typeInto(*panel, Slot::primary, QStringLiteral("#123456"));
    tap("personal_theme_color_cancel");
    settleLong();
    EXPECT_FALSE(shown("personal_theme_colors_panel"));
    EXPECT_TRUE(store->writeLog.isEmpty()) << store->writeLog.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(storedColors()->value(QStringLiteral("primaryColor")).toString(), QStringLiteral("#AABBCC"));

    panel = openEditor();
    ASSERT_NE(panel, nullptr);
    tap("personal_theme_color_reset_all");
    settleLong();
    const std::optional<QJsonObject> stored = storedColors();
    ASSERT_TRUE(stored);
    for (const char* key :
        { "primaryColor", "lightBackgroundColor", "lightNavigationColor", "darkBackgroundColor", "darkNavigationColor" }) {
        ASSERT_TRUE(stored->contains(QLatin1String(key))) << key;
        EXPECT_TRUE(stored->value(QLatin1String(key)).isNull()) << key;
    }
}

TEST_F(PersonalColorsTest, AFailedSaveShowsTheErrorToastAndKeepsTheStoredColours)
{
    store->failWritesFor = { QStringLiteral("settings_user_theme_colors_v1") };
    PersonalThemeColorsPanel* panel = openEditor();
    ASSERT_NE(panel, nullptr);
    typeInto(*panel, Slot::primary, QStringLiteral("#224466"));
    tap("personal_theme_color_apply");
    settleLong();
    EXPECT_TRUE(toastText().startsWith(QStringLiteral("Could not save colors. Try again."))) << toastText().toStdString();
    EXPECT_FALSE(storedColors());
    EXPECT_EQ(settings.personalThemeColors().primaryColor, std::nullopt);
}

} // namespace
