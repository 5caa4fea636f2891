#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/boot_splash.h"
#include "app/shell/kit/brand_logo.h"
#include "app/shell/kit/breakpoints.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/confirm_dialog.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/expandable_status_panel.h"
#include "app/shell/kit/fade_slide_in.h"
#include "app/shell/kit/hover_card.h"
#include "app/shell/kit/hover_icon_button.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/motion.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/section_card.h"
#include "app/shell/kit/segmented_tab_button.h"
#include "app/shell/kit/sheet_frame.h"
#include "app/shell/kit/state_panel.h"
#include "app/shell/kit/subpage_header.h"
#include "app/shell/kit/surface_card.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/themed_text_field.h"
#include "app/shell/kit/ui_visibility_source.h"
#include "app/shell/kit/visibility_aware_spinner.h"
#include "app/shell/kit/window_control_button.h"
#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"
#include "app/shell/theme/app_fonts.h"
#include "app/shell/theme/app_style.h"
#include "app/shell/theme/app_theme_controller.h"
#include "app/shell/theme/theme_builder.h"
#include "app/shell/theme/theme_scope.h"

#include "tests/support/default_theme.h"
#include "tests/support/fixtures.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
class KitTest : public VirtualTimeTest {
protected:
    KitTest()
    {
        window.resize(1000, 700);
        navigator = new Navigator(&window);
        navigator->resize(window.size());
        page = new QWidget;
        navigator->push(page);
        window.show();
        useDefaultTheme(false);
    }
    ~KitTest() override { setPrefersReducedMotion(false); }

    QWidget window;
    Navigator* navigator;
    QWidget* page;
};

void tap(QWidget* w)
{
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}
} // namespace

TEST(BreakpointsTest, WidthClassesAtTheirEdges)
{
    struct Case {
        int width;
        bool compact, medium, wide;
        int padding, icon;
    };
    const Case cases[] = { { 599, true, false, false, 16, 20 }, { 600, false, true, false, 16, 24 }, { 899, false, true, false, 16, 24 },
        { 900, false, false, true, 24, 24 } };
    for (const auto& c : cases) {
        QWidget w;
        w.resize(c.width, 400);
        EXPECT_EQ(isCompactWidth(&w), c.compact) << c.width;
        EXPECT_EQ(isMediumWidth(&w), c.medium) << c.width;
        EXPECT_EQ(isWideWidth(&w), c.wide) << c.width;
        EXPECT_EQ(pagePadding(&w).left(), c.padding) << c.width;
        EXPECT_EQ(pageIconSize(&w), c.icon) << c.width;
    }
}

TEST(AppIconsTest, EveryTableGlyphIsInTheBundledFont)
{
    const QFontMetrics metrics(iconFont(24));
    EXPECT_NE(QFontInfo(iconFont(24)).family(), QString());
    for (char32_t codePoint : knownIconCodePoints()) {
        const char32_t glyph = materialGlyphFor(codePoint);
        EXPECT_TRUE(metrics.inFontUcs4(glyph)) << std::hex << uint(codePoint);
    }
    EXPECT_EQ(materialGlyphFor(0x1234), 0u);
    EXPECT_NE(materialGlyphFor(AppIcon::error), materialGlyphFor(AppIcon::warning));
}

// Code points the screens name, each drawn as the Material Icons glyph of the same meaning.
TEST(AppIconsTest, NamedCodePointsDrawTheGlyphOfTheirMeaning)
{
    const struct {
        char32_t codePoint;
        char32_t glyph;
        const char* meaning;
    } cases[] = {
        { 0xE33D, 0xE88E, "info" },
        { 0xE238, 0xE001, "error_outline" },
        { 0xF02A0, 0xE002, "warning" },
        { 0xE514, 0xE5D5, "refresh" },
        { 0xF816, 0xE88E, "info" },
        { 0xF713, 0xE000, "error" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(materialGlyphFor(c.codePoint), c.glyph) << c.meaning << " " << std::hex << uint(c.codePoint);
}

TEST_F(KitTest, TapSurfaceActiveOnlyWhenEnabledWithAnAction)
{
    int taps = 0;
    struct Case {
        bool enabled;
        bool withAction;
        int expectedTaps;
        bool dimmed;
        Qt::FocusPolicy focus;
    };
    const Case cases[]
        = { { true, true, 1, false, Qt::StrongFocus }, { false, true, 0, true, Qt::NoFocus }, { true, false, 0, false, Qt::NoFocus } };
    for (const auto& c : cases) {
        taps = 0;
        TapSurface::Options o;
        o.enabled = c.enabled;
        if (c.withAction)
            o.onTap = [&taps] { ++taps; };
        TapSurface surface(new QLabel(QStringLiteral("x")), o, page);
        surface.resize(80, 40);
        surface.show();
        tap(&surface);
        EXPECT_EQ(taps, c.expectedTaps);
        EXPECT_EQ(surface.isDimmed(), c.dimmed);
        EXPECT_EQ(surface.graphicsEffect() != nullptr, c.dimmed);
        EXPECT_EQ(surface.focusPolicy(), c.focus);
    }
}

// A tap's action that sets its surface a new action, clears it, or ends the surface while it
// runs keeps its captures until it returns; the tap is delivered once, and the next tap runs
// the new action. What the action reads after the change is static, so a freed closure shows
// as a released capture rather than as a read of freed memory.
TEST_F(KitTest, TapSurfaceActionOutlivesItsOwnReplacement)
{
    enum class Inside { replace, clear, destroy };
    struct Case {
        const char* name;
        Inside inside;
        bool byKey;
    };
    const Case cases[] = { { "replaced on a click", Inside::replace, false }, { "replaced by Enter", Inside::replace, true },
        { "cleared on a click", Inside::clear, false }, { "cleared by Space", Inside::clear, true },
        { "surface ended on a click", Inside::destroy, false }, { "surface ended by Enter", Inside::destroy, true } };
    static struct {
        std::weak_ptr<QString> capture;
        int oldRuns = 0;
        int newRuns = 0;
        bool heldAfterTheChange = false;
    } probe;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe = {};
        QPointer<TapSurface> surface = new TapSurface(new QLabel(QStringLiteral("x")), {}, page);
        surface->resize(80, 40);
        surface->show();
        auto token = std::make_shared<QString>(QStringLiteral("captured"));
        probe.capture = token;
        TapSurface* raw = surface.data();
        raw->setOnTap([token = std::move(token), raw, inside = c.inside] {
            ++probe.oldRuns;
            if (inside == Inside::replace)
                raw->setOnTap([] { ++probe.newRuns; });
            else if (inside == Inside::clear)
                raw->setOnTap({});
            else
                delete raw;
            const std::shared_ptr<QString> held = probe.capture.lock();
            probe.heldAfterTheChange = held && *held == QStringLiteral("captured");
        });
        if (c.byKey) {
            // Only the press: a release would reach a surface the action may have ended.
            QKeyEvent press(QEvent::KeyPress, c.inside == Inside::clear ? Qt::Key_Space : Qt::Key_Return, Qt::NoModifier);
            QCoreApplication::sendEvent(raw, &press);
        } else {
            tap(raw);
        }
        EXPECT_EQ(probe.oldRuns, 1);
        EXPECT_EQ(probe.newRuns, 0);
        EXPECT_TRUE(probe.heldAfterTheChange);
        EXPECT_TRUE(probe.capture.expired()) << "the replaced action outlived its call";
        EXPECT_EQ(surface.isNull(), c.inside == Inside::destroy);
        if (!surface)
            continue;
        EXPECT_EQ(surface->isActive(), c.inside == Inside::replace);
        tap(surface);
        EXPECT_EQ(probe.oldRuns, 1);
        EXPECT_EQ(probe.newRuns, c.inside == Inside::replace ? 1 : 0);
        delete surface;
    }
}

TEST_F(KitTest, ConfirmDialogResults)
{
    auto find = [this](const char* key) { return navigator->findChild<DialogActionButton*>(QLatin1String(key)); };
    Future<std::optional<bool>> confirmed = showConfirmDialog(page, QStringLiteral("Delete?"), QStringLiteral("Really"), AppIcon::warning,
        QStringLiteral("Delete"), QStringLiteral("Keep"), true);
    EXPECT_EQ(find("confirm_dialog_confirm")->fillColor(), AppColors::of(page).danger);
    EXPECT_EQ(navigator->findChild<RoundedBox*>(QStringLiteral("confirm_dialog_badge"))->borderColor(),
        colorAtPercent(AppColors::of(page).danger, 35));
    tap(find("confirm_dialog_confirm"));
    ASSERT_TRUE(confirmed.isReady());
    EXPECT_EQ(confirmed.result(), std::optional<bool>(true));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    Future<std::optional<bool>> cancelled = showConfirmDialog(
        page, QStringLiteral("Leave?"), QStringLiteral("Sure"), AppIcon::info, QStringLiteral("Leave"), QStringLiteral("Stay"));
    EXPECT_EQ(find("confirm_dialog_confirm")->fillColor(), AppColors::of(page).accent);
    EXPECT_EQ(navigator->findChild<RoundedBox*>(QStringLiteral("confirm_dialog_badge"))->borderColor(),
        colorAtPercent(AppColors::of(page).info, 35));
    tap(find("confirm_dialog_cancel"));
    ASSERT_TRUE(cancelled.isReady());
    EXPECT_EQ(cancelled.result(), std::optional<bool>(false));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    Future<std::optional<bool>> dismissed
        = showConfirmDialog(page, QStringLiteral("?"), QStringLiteral("?"), AppIcon::info, QStringLiteral("Yes"), QStringLiteral("No"));
    QTest::mouseClick(navigator->topModal(), Qt::LeftButton, {}, QPoint(3, 3));
    ASSERT_TRUE(dismissed.isReady());
    EXPECT_EQ(dismissed.result(), std::nullopt);
}

TEST_F(KitTest, CardsGlowOnlyInLightThemeWhenInteractive)
{
    setPrefersReducedMotion(true);
    for (bool light : { false, true }) {
        useDefaultTheme(light);
        SurfaceCard tappable(
            new QLabel(QStringLiteral("a")), QMargins(), 18, [] {}, page);
        SectionCard section(new QLabel(QStringLiteral("b")), QMargins(), QStringLiteral("settings_language"), page);
        EXPECT_EQ(tappable.shadows().isEmpty(), !light);
        EXPECT_EQ(section.shadows().isEmpty(), !light);
        const auto before = tappable.shadows().size();
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QCoreApplication::sendEvent(&tappable, &enter);
        QCoreApplication::sendEvent(&section, &enter);
        EXPECT_TRUE(tappable.isHovered());
        EXPECT_FALSE(section.isHovered());
        // Under reduced motion the glow is there at once, without advancing time.
        EXPECT_EQ(tappable.shadows().size(), light ? before + 1 : 0);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(&tappable, &leave);
        EXPECT_EQ(tappable.shadows().size(), before);
    }
    useDefaultTheme(false);
}

// The look's sheet is set again at every step of a theme transition; the button must keep
// the window's font through it (with the application's default font an Arabic label is
// measured otherwise and the button changes height).
TEST_F(KitTest, AButtonKeepsTheWindowsFontThroughAThemeSwitch)
{
    window.setFont(appFont(14));
    auto* card = new QWidget(page);
    auto* button = new QPushButton(QStringLiteral("\u0628\u062F\u0621 \u0627\u0644\u0628\u062D\u062B"), card);
    applyButtonLook(button, ButtonLook::filled);
    card->show();
    QCoreApplication::processEvents();
    const QString families = appFont(14).families().join(u',');
    ASSERT_EQ(button->font().families().join(u','), families);
    const QSize before = button->sizeHint();
    useDefaultTheme(true);
    ThemeScope::instance().setTheme(buildAppTheme(ColorScheme::defaultDark(), AppThemeTokens::defaultDark(), false, 0xFF111419), true);
    advance(100ms);
    advance(200ms);
    EXPECT_EQ(button->font().families().join(u','), families);
    EXPECT_EQ(button->font().pixelSize(), 14);
    EXPECT_EQ(button->sizeHint(), before);
}

TEST_F(KitTest, ExpandableStatusPanelCountsAndDetails)
{
    ExpandableStatusPanel::Setup setup;
    setup.title = QStringLiteral("Bundles");
    setup.emptyText = QStringLiteral("Nothing here");
    setup.rowBuilder = [](QWidget* parent, int place, const QVariant& item, std::function<void()> onTap) -> QWidget* {
        TapSurface::Options o;
        o.onTap = std::move(onTap);
        auto* row = new TapSurface(new QLabel(item.toString()), o, parent);
        row->setObjectName(QStringLiteral("row_") + QString::number(place + 1));
        return row;
    };
    setup.detailMapper = [](const QVariant& item) { return Json { { "name", item.toString().toStdString() }, { "n", { 1 } } }; };
    auto* panel = new ExpandableStatusPanel(setup, page);
    panel->resize(400, 300);
    panel->show();
    EXPECT_EQ(panel->countText(), QStringLiteral("Loading"));
    panel->setItems({});
    EXPECT_EQ(panel->countText(), QStringLiteral("None"));
    tap(panel->findChild<QWidget*>(QStringLiteral("phase_c_expand_header")));
    EXPECT_TRUE(panel->isExpanded());
    EXPECT_EQ(panel->findChild<QLabel*>(QStringLiteral("phase_c_note"))->text(), QStringLiteral("Nothing here"));
    panel->setItems({ QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") });
    EXPECT_EQ(panel->countText(), QStringLiteral("3"));
    // Each row is followed by a gap of 6.
    QLayout* rows = panel->findChild<QWidget*>(QStringLiteral("phase_c_rows_column"))->layout();
    int gaps = 0;
    for (int i = 0; i < rows->count(); ++i)
        if (QSpacerItem* spacer = rows->itemAt(i)->spacerItem(); spacer && spacer->sizeHint().height() == 6)
            ++gaps;
    EXPECT_EQ(gaps, 3);
    EXPECT_NE(rows->itemAt(rows->count() - 1)->spacerItem(), nullptr);
    auto* row = panel->findChild<QWidget*>(QStringLiteral("row_2"));
    ASSERT_NE(row, nullptr);
    row->show();
    row->resize(100, 30);
    tap(row);
    auto* text = navigator->findChild<QPlainTextEdit*>(QStringLiteral("phase_c_row_detail_text"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText(), QStringLiteral("{\n  \"name\": \"b\",\n  \"n\": [\n    1\n  ]\n}"));
}

TEST_F(KitTest, FadeSlideInUnderReducedMotionAppearsWhenTheDelayEnds)
{
    setPrefersReducedMotion(true);
    FadeSlideIn fade(new QLabel(QStringLiteral("hi")), 300ms, 400ms, QPointF(0, 0.1), page);
    fade.resize(100, 50);
    fade.show();
    EXPECT_EQ(fade.opacity(), 0.0);
    EXPECT_EQ(fade.offset(), QPoint(0, 5));
    advance(299ms);
    EXPECT_EQ(fade.opacity(), 0.0);
    advance(1ms);
    EXPECT_EQ(fade.opacity(), 1.0);
    EXPECT_EQ(fade.offset(), QPoint(0, 0));
}

TEST_F(KitTest, SegmentedTabKeepsItsTransitionUnderReducedMotion)
{
    setPrefersReducedMotion(true);
    SegmentedTabButton tab(
        QStringLiteral("Login"), false, [] {}, QStringLiteral("auth_tab_login"), page);
    const QRgb unselected = tab.textColor();
    EXPECT_EQ(unselected, AppColors::of(page).textSecondary);
    tab.setSelected(true);
    advance(96ms);
    EXPECT_GT(tab.selection(), 0.0);
    EXPECT_LT(tab.selection(), 1.0);
    advance(120ms);
    EXPECT_EQ(tab.selection(), 1.0);
    EXPECT_EQ(tab.textColor(), AppColors::of(page).onAccentTint(0.12));
}

TEST_F(KitTest, ObscuredFieldShowsBullets)
{
    AppTextField field(page);
    field.setObscure(true);
    field.show();
    field.setText(QStringLiteral("secret"));
    EXPECT_EQ(field.displayedText(), QString(6, QChar(0x2022)));
}

TEST_F(KitTest, FieldOutlineFollowsFocusErrorAndEnabled)
{
    QApplication::setActiveWindow(&window);
    AppTextField field(page);
    AppTextField other(page);
    field.show();
    other.show();
    const AppColors c = AppColors::of(&field);
    struct Case {
        bool focused;
        bool error;
        bool enabled;
        QRgb color;
        double width;
    };
    const Case cases[] = {
        { false, false, true, c.border, 1.0 },
        { true, false, true, c.accent, 1.5 },
        { false, true, true, c.danger, 1.0 },
        { true, true, true, c.danger, 1.5 },
        { false, false, false, colorAtPercent(c.border, 60), 1.0 },
    };
    for (const auto& k : cases) {
        field.setEnabled(k.enabled);
        field.setError(k.error);
        if (k.focused)
            field.setFocus();
        else
            other.setFocus();
        ASSERT_EQ(field.hasFocus(), k.focused);
        EXPECT_EQ(field.outlineColor(), k.color) << k.focused << k.error << k.enabled;
        EXPECT_EQ(field.outlineWidth(), k.width) << k.focused << k.error << k.enabled;
    }
    field.setEnabled(true);
    EXPECT_EQ(field.textMargins(), QMargins(16, 14, 16, 14));
    // The outline is painted: a pixel on the left edge, halfway down, has the border's colour.
    field.resize(200, 52);
    other.setFocus();
    field.setError(false);
    const QImage image = field.grab().toImage();
    const QRgb edge = image.pixel(0, 26);
    EXPECT_NE(edge, image.pixel(8, 26));
    EXPECT_EQ(image.pixel(8, 26) & 0xFFFFFF, c.surfaceRaised & 0xFFFFFF);
}

TEST_F(KitTest, FieldLabelFloatsWhenFocusedOrFilled)
{
    ThemedTextField framed(QStringLiteral("E-mail"), AppIcon::info, false, QStringLiteral("auth_email_field"), nullptr, page);
    framed.resize(400, framed.sizeHint().height());
    framed.show();
    QCoreApplication::processEvents();
    AppTextField* field = framed.field();
    field->clearFocus();
    ThemedLabel* label = framed.label();
    const AppColors c = AppColors::of(&framed);
    EXPECT_TRUE(field->placeholderText().isEmpty());
    EXPECT_FALSE(framed.isLabelFloating());
    EXPECT_EQ(label->font().pixelSize(), 16);
    EXPECT_EQ(label->textColor(), c.textSecondary);
    EXPECT_EQ(label->palette().color(label->foregroundRole()).rgba(), c.textSecondary);
    const int restingTop = label->geometry().top();

    field->setText(QStringLiteral("a@b.example"));
    EXPECT_TRUE(framed.isLabelFloating());
    EXPECT_EQ(label->font().pixelSize(), 14);
    EXPECT_EQ(label->textColor(), c.readableOn(c.surfaceRaised));
    EXPECT_LT(label->geometry().top(), restingTop);
    // The floating label stays above the text.
    EXPECT_LE(label->geometry().bottom(), field->inputMethodQuery(Qt::ImCursorRectangle).toRect().top() + 2);

    field->clear();
    EXPECT_FALSE(framed.isLabelFloating());
    EXPECT_EQ(label->geometry().top(), restingTop);
    QApplication::setActiveWindow(&window);
    field->setFocus();
    ASSERT_TRUE(field->hasFocus());
    EXPECT_TRUE(framed.isLabelFloating());
    field->clearFocus();
    EXPECT_FALSE(framed.isLabelFloating());
}

// An empty field with a hint shows the hint on its text line: the label is above it, not on it.
TEST_F(KitTest, AFieldWithAHintKeepsItsLabelAboveTheHint)
{
    ThemedTextField framed(QStringLiteral("Name"), AppIcon::info, false, QStringLiteral("rule_subscription_name"), nullptr, page);
    framed.field()->setPlaceholderText(QStringLiteral("skyrunner China"));
    framed.resize(400, framed.sizeHint().height());
    framed.show();
    QCoreApplication::processEvents();
    framed.field()->clearFocus();
    EXPECT_TRUE(framed.field()->text().isEmpty());
    EXPECT_TRUE(framed.isLabelFloating());
    EXPECT_LE(framed.label()->geometry().bottom(), framed.field()->inputMethodQuery(Qt::ImCursorRectangle).toRect().top() + 2);
}

TEST(BrandLogoTest, InitialsAndLoadableAddresses)
{
    EXPECT_EQ(BrandLogo::initialFor(QStringLiteral("  velmora ")), QStringLiteral("V"));
    EXPECT_EQ(BrandLogo::initialFor(QStringLiteral("   ")), QStringLiteral("T"));
    struct Case {
        const char* url;
        bool loadable;
    };
    const Case cases[] = { { "https://cdn.example/logo.png", true }, { "http://cdn.example/l.png", true },
        { "ftp://cdn.example/l.png", false }, { "https:///nohost.png", false }, { "not a url", false }, { "", false } };
    for (const auto& c : cases)
        EXPECT_EQ(BrandLogo::isLoadableLogoUrl(QString::fromLatin1(c.url)), c.loadable) << c.url;
    EXPECT_FALSE(BrandLogo::isLoadableLogoUrl(std::nullopt));
    EXPECT_EQ(BrandLogo::decodeSizeFor(1.0), 48);
    EXPECT_EQ(BrandLogo::decodeSizeFor(1.25), 60);
    EXPECT_EQ(BrandLogo::decodeSizeFor(9.0), 256);
}

TEST_F(KitTest, BootSplashWithoutBrandingShowsTheProductName)
{
    BootSplash splash(page);
    EXPECT_EQ(splash.findChild<QLabel*>(QStringLiteral("boot_splash_name"))->text(), QStringLiteral("velmora"));
    EXPECT_EQ(splash.findChild<QLabel*>(QStringLiteral("boot_brand_fallback"))->text(), QStringLiteral("V"));
    EXPECT_EQ(splash.findChild<QLabel*>(QStringLiteral("boot_brand_logo")), nullptr);
}

TEST_F(KitTest, BootSplashCutsALongNameToTheWindow)
{
    auto branding = std::make_shared<ThemeBranding>();
    branding->appName = QString(120, QLatin1Char('W'));
    AppThemeController::instance().update(branding, {});
    {
        BootSplash splash(page);
        splash.resize(400, 300);
        splash.show();
        QCoreApplication::processEvents();
        EXPECT_TRUE(splash.shownName().endsWith(QChar(0x2026)));
        auto* name = splash.findChild<QLabel*>(QStringLiteral("boot_splash_name"));
        EXPECT_LE(name->geometry().right(), 400 - 24);
        EXPECT_EQ(name->accessibleName(), branding->appName);
        splash.resize(4000, 300);
        QCoreApplication::processEvents();
        EXPECT_EQ(splash.shownName(), branding->appName);
    }
    AppThemeController::instance().update(nullptr, {});
}

TEST_F(KitTest, SubpageHeaderElidesLongTitles)
{
    SubpageHeader header(
        QString(200, QLatin1Char('W')), [] {}, nullptr, 16, page);
    header.resize(400, 72);
    header.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(header.shownTitle().endsWith(QChar(0x2026)));
    EXPECT_EQ(header.findChild<QWidget*>(QStringLiteral("subpage_back_button"))->size(), QSize(48, 48));
}

TEST_F(KitTest, StatePanelsAnnounceOnlyErrors)
{
    int retries = 0;
    StatePanel* error = StatePanel::error(
        QStringLiteral("Load failed"), QStringLiteral("Retry"), [&retries] { ++retries; }, QStringLiteral("announcement_retry_button"),
        page);
    StatePanel* empty = StatePanel::empty(
        QStringLiteral("No notices"), QStringLiteral("Refresh"), [] {}, AppIcon::inbox, QStringLiteral("announcement_refresh_button"),
        page);
    EXPECT_TRUE(error->announces());
    EXPECT_FALSE(empty->announces());
    error->resize(600, 600);
    error->show();
    QCoreApplication::processEvents();
    auto* retry = error->findChild<QWidget*>(QStringLiteral("announcement_retry_button"));
    tap(retry);
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(error->findChild<IconView*>(QStringLiteral("state_panel_icon"))->codePoint(), AppIcon::errorOutline);
    // Centred in a tall viewport, scrolls in a short one.
    const QRect card = error->card()->geometry();
    EXPECT_NEAR(card.center().y(), error->viewport()->height() / 2, 30);
    // The card fills the width inside the 24 insets, up to 400.
    EXPECT_EQ(card.width(), 400);
    EXPECT_NEAR(card.center().x(), error->viewport()->width() / 2, 1);
    error->resize(300, 600);
    QCoreApplication::processEvents();
    EXPECT_EQ(error->card()->width(), 300 - 48);
    error->resize(600, 120);
    QCoreApplication::processEvents();
    EXPECT_GT(error->verticalScrollBar()->maximum(), 0);
}

TEST_F(KitTest, SheetStaysNarrowAndScrollsTallContent)
{
    auto* content = new QLabel(QStringLiteral("tall"));
    content->setMinimumHeight(2000);
    ShownSheet sheet = showSheet(page, content);
    ASSERT_NE(sheet.route, nullptr);
    QCoreApplication::processEvents();
    const QRect panel = sheet.route->panel()->geometry();
    EXPECT_LE(panel.width(), 520);
    EXPECT_LE(panel.height(), int(700 * 0.84));
    EXPECT_GT(static_cast<SheetFrame*>(sheet.route->panel())->scrollArea()->verticalScrollBar()->maximum(), 0);
}

namespace {
class FakeVisibility : public UiVisibilitySource {
public:
    bool isHidden() const override { return hidden; }
    void set(bool h)
    {
        hidden = h;
        emit hiddenChanged(h);
    }
    bool hidden = true;
};
} // namespace

TEST_F(KitTest, SpinnerStandsStillWhileHidden)
{
    FakeVisibility visibility;
    VisibilityAwareSpinner spinner(&visibility, page);
    spinner.show();
    EXPECT_EQ(spinner.value(), std::optional<double>(0.5));
    EXPECT_FALSE(spinner.isSpinning());
    visibility.set(false);
    EXPECT_EQ(spinner.value(), std::nullopt);
    EXPECT_TRUE(spinner.isSpinning());
}

TEST_F(KitTest, TitleBarButtonsShowTheirHoverLook)
{
    int presses = 0;
    HoverIconButton close(
        AppIcon::close, [&presses] { ++presses; }, role::fixed(0xFFE81123), role::of(&AppColors::textSecondary), role::fixed(0xFFFFFFFF),
        page);
    close.show();
    EXPECT_EQ(close.size(), QSize(46, 32));
    EXPECT_EQ(close.currentBackground(), 0u);
    EXPECT_EQ(close.currentIconColor(), AppColors::of(page).textSecondary);
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(&close, &enter);
    EXPECT_EQ(close.currentIconColor(), 0xFFFFFFFFu);
    // The background fades in over 100 ms, reduced motion or not.
    setPrefersReducedMotion(true);
    advance(48ms);
    const QRgb midway = close.currentBackground();
    EXPECT_GT(qAlpha(midway), 0);
    EXPECT_LT(qAlpha(midway), 255);
    advance(70ms); // past the first frame after 100 ms
    EXPECT_EQ(close.currentBackground(), 0xFFE81123u);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&close, &leave);
    advance(120ms);
    EXPECT_EQ(close.currentBackground(), 0u);
    tap(&close);
    EXPECT_EQ(presses, 1);

    WindowControlButton zoom(
        QStringLiteral("window_control_zoom"), QStringLiteral("Maximize or restore window"), 0xFF28C840, AppIcon::maximize,
        [&presses] { ++presses; }, page);
    zoom.show();
    EXPECT_EQ(zoom.size(), QSize(28, 32));
    EXPECT_EQ(zoom.toolTip(), QStringLiteral("Maximize or restore window"));
    tap(&zoom);
    EXPECT_EQ(presses, 2);
}

TEST_F(KitTest, APageCanPopItselfFromItsOwnControl)
{
    auto* second = new QWidget;
    navigator->push(second);
    int taps = 0;
    TapSurface::Options o;
    // The action goes on after the pop: the page and its control must still exist then.
    o.onTap = [this, &taps] {
        navigator->pop();
        ++taps;
    };
    auto* back = new TapSurface(new QLabel(QStringLiteral("Back")), o, second);
    back->resize(80, 40);
    back->show();
    QPointer<QWidget> popped = second;
    tap(back);
    EXPECT_EQ(taps, 1);
    EXPECT_EQ(navigator->currentPage(), page);
    ASSERT_FALSE(popped.isNull());
    EXPECT_FALSE(popped->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(popped.isNull());
}

TEST_F(KitTest, LightCardShadowFallsAroundTheCard)
{
    useDefaultTheme(true);
    QWidget frame;
    frame.resize(240, 200);
    QPalette palette = frame.palette();
    palette.setColor(QPalette::Window, Qt::white);
    frame.setPalette(palette);
    frame.setAutoFillBackground(true);
    auto* card = new SectionCard(new QLabel(QStringLiteral("c")), QMargins(16, 16, 16, 16), QString(), &frame);
    card->setGeometry(40, 40, 160, 80);
    EXPECT_TRUE(card->drawsShadowsOutside());
    const QImage image = frame.grab().toImage();
    // Just below the card the shadow darkens the page; far below it the page is untouched.
    EXPECT_LT(qGray(image.pixel(120, 40 + 80 + 6)), qGray(image.pixel(120, 195)));
    EXPECT_EQ(image.pixel(120, 195) & 0xFFFFFF, 0xFFFFFFu);
    // In the dark theme cards are flat.
    useDefaultTheme(false);
    const QImage flat = frame.grab().toImage();
    EXPECT_EQ(flat.pixel(120, 40 + 80 + 6) & 0xFFFFFF, 0xFFFFFFu);
}

// The application's scroll bars are the kit's: 10 px wide, no arrow buttons, and the thumb
// (at least 32 long) moves over the whole track.
TEST_F(KitTest, ScrollBarsHaveNoArrowButtons)
{
    AppStyle::install();
    QScrollArea area(page);
    auto* tall = new QWidget;
    tall->setFixedSize(200, 5000);
    area.setWidget(tall);
    area.resize(240, 400);
    area.show();
    QCoreApplication::processEvents();
    QScrollBar* bar = area.verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->width(), 10);
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = Qt::Vertical;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.pageStep = bar->pageStep();
    option.sliderPosition = bar->maximum();
    option.rect = bar->rect();
    QStyle* style = bar->style();
    for (QStyle::SubControl arrow : { QStyle::SC_ScrollBarAddLine, QStyle::SC_ScrollBarSubLine })
        EXPECT_TRUE(style->subControlRect(QStyle::CC_ScrollBar, &option, arrow, bar).isEmpty()) << arrow;
    const QRect thumb = style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
    EXPECT_GE(thumb.height(), 32);
    EXPECT_EQ(thumb.bottom(), bar->rect().bottom()) << "at the end the thumb reaches the track's end";
    option.sliderPosition = bar->minimum();
    EXPECT_EQ(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar).top(), 0);
}
