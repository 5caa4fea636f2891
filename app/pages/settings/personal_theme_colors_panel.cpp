/*
 * Edits five theme colours as a draft and writes nothing to the settings until the panel has
 * closed with a submission. Text, colour, validity and override flag of each slot sit in parallel
 * arrays indexed by the slot's integer value. Typing, the sliders and the slot resets change those
 * arrays and then call render(), which copies them into the widgets while m_rendering mutes the
 * signals this causes. Apply, reset all and cancel meet in submit(), which locks the panel and
 * emits the draft. open() gathers the inputs, closes the panel on that signal and then stores the
 * colours.
 */
#include "app/pages/settings/personal_theme_colors_panel.h"

#include "app/pages/settings/settings_rows.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/motion.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/with_trace_id.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/app_theme_controller.h"
#include "app/shell/theme/clock_animation.h"
#include "app/shell/theme/color_math.h"
#include "app/storage/settings_service.h"
#include "app/storage/theme_colors_document.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The last slot leaves the switch so that every path returns a value without a default label,
// which lets a compiler warn about an enumerator not handled here.
QString slotLabel(const AppLocalizations& l, ThemeColorSlot slot)
{
    switch (slot) {
    case ThemeColorSlot::primary:
        return l.themeSlotPrimary();
    case ThemeColorSlot::lightBackground:
        return l.themeSlotLightBackground();
    case ThemeColorSlot::lightNavigation:
        return l.themeSlotLightNavigation();
    case ThemeColorSlot::darkBackground:
        return l.themeSlotDarkBackground();
    case ThemeColorSlot::darkNavigation:
        break;
    }
    return l.themeSlotDarkNavigation();
}

// Expects text that passed isHexColor(): it skips the first character unchecked, and a failed
// conversion would give 0, which is opaque black. "#1A2B3C" becomes 0xFF1A2B3C.
QRgb parseHex(const QString& text)
{
    return QRgb(text.mid(1).toUInt(nullptr, 16)) | 0xFF000000u;
}

// Bit positions of red, green and blue in a QRgb. The index is shared with kChannels and the three
// sliders, so the order must stay the same in all of them.
constexpr int kShifts[3] = { 16, 8, 0 };
constexpr const char* kChannels[3] = { "R", "G", "B" };

} // namespace

QString themeColorSlotName(ThemeColorSlot slot)
{
    // Indexed by the enum value, so the order must match ThemeColorSlot. The names end up in the
    // object names of the tiles, fields, errors and reset buttons.
    static const char* const names[] = { "primary", "lightBackground", "lightNavigation", "darkBackground", "darkNavigation" };
    return QLatin1String(names[int(slot)]);
}

QString hexColorText(QRgb color)
{
    // The mask drops the alpha byte and the width of 6 keeps leading zeros: 0xFF00A0FF gives
    // "#00A0FF", not "#A0FF".
    return QStringLiteral("#") + QStringLiteral("%1").arg(color & 0xFFFFFFu, 6, 16, QLatin1Char('0')).toUpper();
}

PersonalThemeColorsPanel::PersonalThemeColorsPanel(Inputs inputs, QWidget* context, QWidget* parent)
    : SettingsDialog(parent)
    , m_inputs(std::move(inputs))
    , m_context(context)
{
    setObjectName(QStringLiteral("personal_theme_colors_panel"));
    for (ThemeColorSlot slot : kThemeColorSlots) {
        const int i = int(slot);
        const std::optional<QString>& override = m_inputs.overrides[i];
        m_text[i] = override ? *override : hexColorText(m_inputs.airportDefaults[i]);
        // A stored override that is not a hex colour keeps its text for the user to correct, while
        // the swatch and sliders start from the airport's colour.
        m_rgb[i] = isHexColor(m_text[i]) ? parseHex(m_text[i]) : (m_inputs.airportDefaults[i] | 0xFF000000u);
        m_overridden[i] = override.has_value();
        // A stored override that fails the test opens with its error showing and blocks Apply
        // until it is changed or reset.
        m_valid[i] = !override || validateSlotColor(slot, *override);
    }

    const AppLocalizations& l = AppLocalizations::of(context);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(10);
    outer->addWidget(settingsDialogTitle(l.themeColorsTitle(), this));
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* body = new QWidget;
    scroll->setWidget(body);
    body->setAutoFillBackground(false); // after setWidget, which turns it on
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* preview = new RoundedBox(body);
    preview->setObjectName(QStringLiteral("personal_theme_color_preview"));
    preview->setRadius(10);
    preview->setFixedHeight(52);
    m_preview = preview;
    column->addWidget(preview);

    // Builds one heading and its tiles, and fills the per-slot widget arrays. Each slot has to
    // appear in exactly one group, because render() goes through all slots and uses their widgets
    // without a null check.
    const auto group = [&](const QString& title, std::initializer_list<ThemeColorSlot> members) {
        column->addWidget(new ThemedLabel(title, role::of(&AppColors::textSecondary), 13, 600, body));
        for (ThemeColorSlot slot : members) {
            const int i = int(slot);
            auto* tile = new RoundedBox(body);
            tile->setObjectName(QStringLiteral("personal_theme_color_") + themeColorSlotName(slot));
            tile->setRadius(10);
            auto* row = new QHBoxLayout(tile);
            row->setContentsMargins(10, 8, 10, 8);
            row->setSpacing(10);
            auto* swatchBox = new RoundedBox;
            swatchBox->setRadius(8);
            swatchBox->setBorder(role::of(&AppColors::border), 1.0);
            swatchBox->setFixedSize(44, 44);
            TapSurface::Options swatchTap;
            swatchTap.onTap = [this, slot] { select(slot); };
            swatchTap.semanticLabel = slotLabel(l, slot);
            auto* swatch = new TapSurface(swatchBox, swatchTap, tile);
            swatch->setFixedSize(44, 44);
            m_swatches[i] = swatchBox;
            row->addWidget(swatch, 0, Qt::AlignTop);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            texts->addWidget(new ThemedLabel(slotLabel(l, slot), role::of(&AppColors::textPrimary), 13, 600, tile));
            m_states[i] = new ThemedLabel(QString(), role::of(&AppColors::textMuted), 12, 400, tile);
            texts->addWidget(m_states[i]);
            auto* field = new AppTextField(tile);
            field->setObjectName(QStringLiteral("personal_theme_color_input_") + themeColorSlotName(slot));
            field->setPlaceholderText(QStringLiteral("#RRGGBB"));
            field->setInputMethodHints(Qt::ImhUppercaseOnly);
            field->setText(m_text[i]);
            field->setLayoutDirection(Qt::LeftToRight);
            // textEdited reports typing but not setText(), so a field rewritten by render() does
            // not come back as user input.
            connect(field, &QLineEdit::textEdited, this, [this, slot](const QString& text) { typeText(slot, text); });
            connect(field, &AppTextField::selectionChanged, this, [this, slot] {
                // Selecting text in a field makes its slot the current one. The flag ignores
                // selection changes caused by render(), and the focus test those in a field the
                // user is not in.
                if (!m_rendering && m_fields[int(slot)]->hasFocus())
                    select(slot);
            });
            m_fields[i] = field;
            texts->addWidget(field);
            m_errors[i] = new ThemedLabel(QString(), role::of(&AppColors::danger), 12, 400, tile);
            m_errors[i]->setObjectName(QStringLiteral("personal_theme_color_error_") + themeColorSlotName(slot));
            texts->addWidget(m_errors[i]);
            row->addLayout(texts, 1);
            m_resets[i] = settingsIconButton(
                QStringLiteral("personal_theme_color_reset_") + themeColorSlotName(slot), AppIcon::refresh, l.themeColorsUseDefault(),
                [this, slot] { resetSlot(slot); }, tile);
            row->addWidget(m_resets[i], 0, Qt::AlignTop);
            m_tiles[i] = tile;
            auto* frame = new ClockAnimation(kTileFrameTransition, this);
            m_tileFrames[i] = frame;
            // The frame follows the animation: plain border and no fill at 0, the accent
            // border and an 8 % accent fill at 1.
            tile->setFill([frame](const AppColors& c) { return colorWithOpacity(c.accent, 0.08 * frame->value()); });
            // The colour function reads the animation itself, but the width is a plain number, so
            // the border has to be set again on each tick: 1.0 at the start, 1.25 halfway, 1.5 at
            // the end.
            connect(frame, &ClockAnimation::valueChanged, tile, [tile, frame] {
                tile->setBorder(
                    [frame](const AppColors& c) { return lerpColor(c.border, c.accent, frame->value()); }, 1.0 + 0.5 * frame->value());
            });
            tile->setBorder(role::of(&AppColors::border), 1.0);
            // The slot selected at the start gets its frame without an animation. Recording that
            // in m_tileFramed makes the first render() see no change for this tile.
            if (slot == m_selected) {
                m_tileFramed[i] = true;
                frame->jumpToEnd();
            }
            column->addWidget(tile);
        }
    };
    group(l.themeColorsShared(), { ThemeColorSlot::primary });
    group(l.themeColorsLight(), { ThemeColorSlot::lightBackground, ThemeColorSlot::lightNavigation });
    group(l.themeColorsDark(), { ThemeColorSlot::darkBackground, ThemeColorSlot::darkNavigation });

    m_sliderHeading = new ThemedLabel(QString(), role::of(&AppColors::textSecondary), 13, 600, body);
    column->addWidget(m_sliderHeading);
    for (int c = 0; c < 3; ++c) {
        auto* row = new QHBoxLayout;
        row->addWidget(new ThemedLabel(QLatin1String(kChannels[c]), role::of(&AppColors::textPrimary), 13, 600, body));
        auto* slider = new QSlider(Qt::Horizontal, body);
        slider->setObjectName(QStringLiteral("personal_theme_color_slider_") + QLatin1String(kChannels[c]));
        slider->setRange(0, 255);
        slider->setSingleStep(1);
        const int shift = kShifts[c];
        // setValue() in render() emits this signal too. Without the check, merely selecting
        // another slot would run moveSlider() and mark that slot as overridden.
        connect(slider, &QSlider::valueChanged, this, [this, shift](int value) {
            if (!m_rendering)
                moveSlider(shift, value);
        });
        m_sliders[c] = slider;
        row->addWidget(slider, 1);
        m_sliderValues[c] = new ThemedLabel(QString(), role::of(&AppColors::textSecondary), 12, 400, body);
        m_sliderValues[c]->setMinimumWidth(28);
        row->addWidget(m_sliderValues[c]);
        column->addLayout(row);
    }
    auto* note = new ThemedLabel(l.themeColorsNote(), role::of(&AppColors::textMuted), 12, 400, body);
    note->setWordWrap(true);
    column->addWidget(note);
    outer->addWidget(scroll, 1);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    m_resetAll = new DialogActionButton(
        l.themeColorsResetAll(), [this] { resetAll(); }, false, false, this);
    m_resetAll->setObjectName(QStringLiteral("personal_theme_color_reset_all"));
    m_cancel = new DialogActionButton(
        l.cancel(), [this] { cancel(); }, false, false, this);
    m_cancel->setObjectName(QStringLiteral("personal_theme_color_cancel"));
    m_apply = new DialogActionButton(
        l.themeColorsApply(), [this] { apply(); }, true, false, this);
    m_apply->setObjectName(QStringLiteral("personal_theme_color_apply"));
    actions->addWidget(m_resetAll, 1);
    actions->addWidget(m_cancel, 1);
    actions->addWidget(m_apply, 1);
    outer->addLayout(actions);

    const QScreen* screen = QGuiApplication::primaryScreen();
    const int screenHeight = screen ? screen->availableGeometry().height() : 800;
    // An available height of 1000 gives 680 + 140 = 820, and one of 600 gives 348 + 140 = 488.
    // Without a screen, 800 is assumed.
    setMaximumHeight(int(screenHeight * (screenHeight >= 720 ? 0.68 : 0.58)) + 140);
    // Bounded by the maximum so that the two cannot contradict each other: at a maximum of 488 the
    // minimum is 488 as well, not 560.
    setMinimumHeight(qMin(maximumHeight(), 560));
    render();
}

// Accepts a colour when its format is right and it reaches a ratio of 4.5 against every text
// colour listed for the slot. A slot without an entry needs the format alone; open() lists text
// colours for the two background slots.
bool PersonalThemeColorsPanel::validateSlotColor(ThemeColorSlot slot, const QString& text) const
{
    if (!isHexColor(text))
        return false;
    const auto entry = m_inputs.contrastTextColors.constFind(int(slot));
    if (entry == m_inputs.contrastTextColors.constEnd())
        return true;
    const QRgb color = parseHex(text);
    for (const QRgb textColor : *entry) {
        const double ratio = contrastRatio(textColor, color);
        // NaN needs its own test, because NaN < 4.5 is false and would count as a pass.
        if (std::isnan(ratio) || ratio < 4.5)
            return false;
    }
    return true;
}

void PersonalThemeColorsPanel::select(ThemeColorSlot slot)
{
    // Field selection changes arrive here repeatedly for the same slot, and the early return
    // spares a render() for each.
    if (m_busy || slot == m_selected)
        return;
    m_selected = slot;
    render();
}

// Keeps unfinished text as typed and marks the slot as overridden, even when the text equals the
// airport's colour. m_rgb moves on only with valid text, so at "#12" the swatch and sliders still
// show the last accepted colour.
void PersonalThemeColorsPanel::typeText(ThemeColorSlot slot, const QString& text)
{
    if (m_busy)
        return;
    const int i = int(slot);
    const bool valid = validateSlotColor(slot, text);
    m_selected = slot;
    m_text[i] = text;
    m_valid[i] = valid;
    m_overridden[i] = true;
    if (valid)
        m_rgb[i] = parseHex(text);
    render();
}

void PersonalThemeColorsPanel::moveSlider(int shift, int value)
{
    if (m_busy)
        return;
    const int i = int(m_selected);
    const QRgb channel = QRgb(qBound(0, value, 255)) << shift;
    // Clears one channel and puts the new value in its place: shift 8 and value 0x40 turn
    // 0xFF112233 into 0xFF114033.
    m_rgb[i] = (m_rgb[i] & ~(QRgb(0xFF) << shift)) | channel | 0xFF000000u;
    m_text[i] = hexColorText(m_rgb[i]);
    // The text was just generated and is well formed, so contrast is what can fail here. Unlike
    // typed text, a failing slider colour still shows in the swatch, which lets the user drag on
    // through it.
    m_valid[i] = validateSlotColor(m_selected, m_text[i]);
    m_overridden[i] = true;
    render();
}

void PersonalThemeColorsPanel::resetSlot(ThemeColorSlot slot)
{
    if (m_busy)
        return;
    const int i = int(slot);
    m_text[i] = hexColorText(m_inputs.airportDefaults[i]);
    m_selected = slot;
    m_rgb[i] = m_inputs.airportDefaults[i] | 0xFF000000u;
    // The airport's own colour is accepted without the contrast test.
    m_valid[i] = true;
    // With the flag cleared, apply() sends no value for this slot instead of storing the airport's
    // present colour as an override.
    m_overridden[i] = false;
    render();
}

void PersonalThemeColorsPanel::apply()
{
    // One invalid slot holds back the whole draft, whichever slot is selected.
    for (bool valid : m_valid) {
        if (!valid)
            return;
    }
    ThemeColorDraft draft;
    for (ThemeColorSlot slot : kThemeColorSlots) {
        const int i = int(slot);
        // An empty entry means no override. Typed text may be lower case, so it is brought to the
        // form hexColorText() produces.
        draft[i] = m_overridden[i] ? std::optional(m_text[i].toUpper()) : std::nullopt;
    }
    submit(draft);
}

// Submits a draft with every slot empty, which open() still stores, unlike the missing draft from
// cancel(). The validity flags are not consulted, so this works with bad text in a field.
void PersonalThemeColorsPanel::resetAll()
{
    submit(ThemeColorDraft {});
}

void PersonalThemeColorsPanel::cancel()
{
    submit(std::nullopt);
}

// The first call wins: m_busy is set before the signal goes out and is not cleared afterwards, so
// a second click or a call from a handler does nothing. render() comes before the signal because
// the receiver in open() closes the panel.
void PersonalThemeColorsPanel::submit(std::optional<ThemeColorDraft> draft)
{
    if (m_busy)
        return;
    m_busy = true;
    render();
    emit submitted(draft);
}

void PersonalThemeColorsPanel::render()
{
    // Set for the whole pass, since the setText() and setValue() calls below emit signals that
    // would otherwise change the selection or the draft.
    m_rendering = true;
    const AppLocalizations& l = AppLocalizations::of(m_context ? m_context.data() : this);
    const QRgb selectedColor = m_rgb[int(m_selected)];
    static_cast<RoundedBox*>(m_preview)->setFill(role::fixed(selectedColor));
    bool allValid = true;
    for (ThemeColorSlot slot : kThemeColorSlots) {
        const int i = int(slot);
        allValid = allValid && m_valid[i];
        const bool selected = slot == m_selected;
        m_tiles[i]->setProperty("selected", selected);
        // The animation starts only when the selection state of the tile changed; otherwise each
        // keystroke would start it again.
        if (selected != m_tileFramed[i]) {
            m_tileFramed[i] = selected;
            m_tileFrames[i]->setDuration(animationDuration(this, kTileFrameTransition));
            if (selected)
                m_tileFrames[i]->forward();
            else
                m_tileFrames[i]->reverse();
        }
        static_cast<RoundedBox*>(m_swatches[i])->setFill(role::fixed(m_rgb[i]));
        m_states[i]->setText(m_overridden[i] ? l.themeColorsOverride() : l.themeColorsAirportDefault());
        m_states[i]->setColorRole(m_overridden[i] ? role::of(&AppColors::accent) : role::of(&AppColors::textMuted));
        // setText() moves the cursor to the end. While the user types, the field already holds
        // this text, so skipping the call leaves the cursor where it is.
        if (m_fields[i]->text() != m_text[i])
            m_fields[i]->setText(m_text[i]);
        m_fields[i]->setEnabled(!m_busy);
        // Validation fails for two reasons, so an invalid slot whose text is a proper hex colour
        // must have failed on contrast.
        const QString error = m_valid[i] ? QString() : isHexColor(m_text[i]) ? l.themeColorsLowContrast() : l.themeColorsBadFormat();
        m_errors[i]->setText(error);
        m_errors[i]->setVisible(!error.isEmpty());
        m_fields[i]->setError(!error.isEmpty());
        if (auto* reset = qobject_cast<TapSurface*>(m_resets[i]))
            reset->setSurfaceEnabled(!m_busy && m_overridden[i]);
    }
    m_sliderHeading->setText(l.themeColorsSliders() + slotLabel(l, m_selected));
    for (int c = 0; c < 3; ++c) {
        // For 0xFF114033 the sliders get 0x11 = 17, 0x40 = 64 and 0x33 = 51.
        const int value = int((selectedColor >> kShifts[c]) & 0xFF);
        m_sliders[c]->setValue(value);
        m_sliders[c]->setEnabled(!m_busy);
        m_sliderValues[c]->setText(QString::number(value));
    }
    m_resetAll->setSurfaceEnabled(!m_busy);
    m_cancel->setSurfaceEnabled(!m_busy);
    m_apply->setSurfaceEnabled(!m_busy && allValid);
    m_rendering = false;
}

Future<void> PersonalThemeColorsPanel::open(QWidget* page, SettingsService& settings, const AppThemeController& theme)
{
    Inputs inputs;
    // The order is that of ThemeColorSlot, with true selecting the light variant. The overrides
    // below and colors[0] to colors[4] in the save rely on the same order.
    inputs.airportDefaults = { theme.primaryColor(), theme.backgroundColor(true), theme.navigationColor(true), theme.backgroundColor(false),
        theme.navigationColor(false) };
    const AppColors light = AppColors::fromColorScheme(theme.colorScheme(true), true);
    const AppColors dark = AppColors::fromColorScheme(theme.colorScheme(false), true);
    inputs.contrastTextColors.insert(int(ThemeColorSlot::lightBackground), { light.textPrimary, light.textSecondary, light.textMuted });
    inputs.contrastTextColors.insert(int(ThemeColorSlot::darkBackground), { dark.textPrimary, dark.textSecondary, dark.textMuted });
    const PersonalThemeColors current = settings.personalThemeColors();
    inputs.overrides = { current.primaryColor, current.lightBackgroundColor, current.lightNavigationColor, current.darkBackgroundColor,
        current.darkNavigationColor };
    auto* panel = new PersonalThemeColorsPanel(std::move(inputs), page);
    // Shared because the signal handler fills it and the coroutine reads it after the panel has
    // closed, when the panel may no longer exist.
    auto draft = std::make_shared<std::optional<ThemeColorDraft>>();
    // Only the first submission closes the dialog.
    connect(panel, &PersonalThemeColorsPanel::submitted, panel, [panel, draft](std::optional<ThemeColorDraft> result) {
        *draft = std::move(result);
        panel->finish(draft->has_value());
    });
    const Future<QVariant> closed = SettingsDialog::show(page, panel, 520);
    // Everything is passed as a parameter, because parameters are copied into the coroutine frame
    // while captures would die with this temporary lambda at the first suspension. settings is a
    // bare pointer and must outlive the save.
    return toFuture([](Future<QVariant> closed, std::shared_ptr<std::optional<ThemeColorDraft>> draft, QPointer<QWidget> page,
                        SettingsService* settings) -> QCoro::Task<void> {
        co_await closed;
        // Empty after cancel() and also when the panel closed without any submission, so neither
        // writes anything.
        if (!*draft)
            co_return;
        const ThemeColorDraft colors = **draft;
        std::exception_ptr failure;
        try {
            Future<void> saved = settings->setPersonalThemeColors(colors[0], colors[1], colors[2], colors[3], colors[4]);
            co_await saved;
        } catch (...) {
            // Kept for the toast and not rethrown, so the returned future also completes normally
            // after a failed save. If the page is gone by then, no toast is shown.
            failure = std::current_exception();
        }
        if (failure && page) {
            showErrorToast(page,
                withTraceId(
                    failure, QStringLiteral("theme-colors-save"), AppLocalizations::of(page).themeColorsSaveFailed(), traceIdLabel()));
        }
    }(closed, draft, QPointer<QWidget>(page), &settings));
}
