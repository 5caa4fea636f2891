#pragma once

// The personal colour editor: five colours (the accent, and the page background and the
// navigation bar of each theme), each following the airport's branding until the user sets
// one of their own. Every slot has a swatch, a "#RRGGBB" field and a reset; three sliders edit
// the selected slot. The page backgrounds must keep a contrast of 4.5 against the theme's
// text colours; Apply stays disabled while any slot is not acceptable.
//
// Keys: "personal_theme_colors_panel", "personal_theme_color_preview",
// "personal_theme_color_<slot>", "personal_theme_color_input_<slot>",
// "personal_theme_color_error_<slot>", "personal_theme_color_reset_<slot>",
// "personal_theme_color_slider_R" (G, B), "personal_theme_color_reset_all",
// "personal_theme_color_cancel", "personal_theme_color_apply"; slots "primary",
// "lightBackground", "lightNavigation", "darkBackground", "darkNavigation".
//
// Threads: main thread.

#include "app/runtime/clock.h"
#include "app/shell/kit/settings_dialog.h"

#include <QColor>
#include <QHash>
#include <QList>

#include <array>
#include <functional>
#include <optional>

class AppTextField;
class AppThemeController;
class ClockAnimation;
class DialogActionButton;
class QSlider;
class SettingsService;
class ThemedLabel;

enum class ThemeColorSlot { primary, lightBackground, lightNavigation, darkBackground, darkNavigation };
inline constexpr std::array<ThemeColorSlot, 5> kThemeColorSlots { ThemeColorSlot::primary, ThemeColorSlot::lightBackground,
    ThemeColorSlot::lightNavigation, ThemeColorSlot::darkBackground, ThemeColorSlot::darkNavigation };
QString themeColorSlotName(ThemeColorSlot slot);

// The editor's result: each slot's "#RRGGBB" (upper case), or none to follow the airport.
using ThemeColorDraft = std::array<std::optional<QString>, 5>;

// "#RRGGBB" of the low 24 bits, upper case.
QString hexColorText(QRgb color);

class PersonalThemeColorsPanel : public SettingsDialog {
    Q_OBJECT
public:
    // How long a tile's frame takes to follow the selection (at once under reduced motion).
    static constexpr Duration kTileFrameTransition { 150 };

    struct Inputs {
        std::array<QRgb, 5> airportDefaults {};
        // The text colours a slot must stand out against (only the two page backgrounds).
        QHash<int, QList<QRgb>> contrastTextColors;
        std::array<std::optional<QString>, 5> overrides;
    };

    PersonalThemeColorsPanel(Inputs inputs, QWidget* context, QWidget* parent = nullptr);

    // Shows the editor above the profile page; on Apply or Reset all stores the colours
    // (the theme repaints), on a failed store the error toast. Completes when done.
    static Future<void> open(QWidget* page, SettingsService& settings, const AppThemeController& theme);

    // The form rule, then the contrast rule of slots that have text colours.
    bool validateSlotColor(ThemeColorSlot slot, const QString& text) const;

    ThemeColorSlot selectedSlot() const { return m_selected; }
    QRgb slotRgb(ThemeColorSlot slot) const { return m_rgb[int(slot)]; }
    bool slotValid(ThemeColorSlot slot) const { return m_valid[int(slot)]; }
    bool slotOverridden(ThemeColorSlot slot) const { return m_overridden[int(slot)]; }
    bool busy() const { return m_busy; }

    void select(ThemeColorSlot slot);
    void typeText(ThemeColorSlot slot, const QString& text);
    void moveSlider(int shift, int value);
    void resetSlot(ThemeColorSlot slot);
    void apply();
    void resetAll();
    void cancel();

signals:
    void submitted(std::optional<ThemeColorDraft> draft);

private:
    void submit(std::optional<ThemeColorDraft> draft);
    void render();

    Inputs m_inputs;
    QPointer<QWidget> m_context;
    std::array<QString, 5> m_text;
    std::array<QRgb, 5> m_rgb {};
    std::array<bool, 5> m_valid {};
    std::array<bool, 5> m_overridden {};
    ThemeColorSlot m_selected = ThemeColorSlot::primary;
    bool m_busy = false;
    bool m_rendering = false;

    QWidget* m_preview;
    std::array<QWidget*, 5> m_tiles {};
    // 0 = a plain tile, 1 = the selected tile's frame; moves over 150 ms.
    std::array<ClockAnimation*, 5> m_tileFrames {};
    std::array<bool, 5> m_tileFramed {};
    std::array<QWidget*, 5> m_swatches {};
    std::array<AppTextField*, 5> m_fields {};
    std::array<ThemedLabel*, 5> m_states {};
    std::array<ThemedLabel*, 5> m_errors {};
    std::array<QWidget*, 5> m_resets {};
    ThemedLabel* m_sliderHeading;
    std::array<QSlider*, 3> m_sliders {};
    std::array<ThemedLabel*, 3> m_sliderValues {};
    DialogActionButton* m_resetAll;
    DialogActionButton* m_cancel;
    DialogActionButton* m_apply;
};
