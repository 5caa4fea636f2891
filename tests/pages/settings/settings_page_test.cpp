// The settings page offscreen: what it shows with nothing stored and with each capability
// of the core, how its switches write (and what a refused write shows), the language chips,
// the tunnel mode selector with its 180 ms change of look, the colour tiles' 150 ms frame, and
// the status card following the connection.

#include "app/pages/settings/personal_theme_colors_panel.h"
#include "app/pages/settings/settings_rows.h"
#include "app/pages/settings/tunnel_mode_selector.h"
#include "app/shell/kit/app_switch.h"
#include "app/shell/kit/motion.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/theme/color_math.h"
#include "tests/pages/settings/settings_page_rig.h"

#include <QScrollArea>

namespace {

using SettingsPageTest = SettingsPageRig;

const Json kTransactionalSwitch = Json { { "transactional_egress_switch",
    { { "schema_version", 1 }, { "preserves_existing_flows", true }, { "preflight", true }, { "ordered_endpoint_generation", true },
        { "durable_reconciliation", true } } } };
const Json kChaining = Json { { "outbound_chain",
    { { "schema_version", "1.0" }, { "supported", true }, { "config_field", "proxySettings.tag" }, { "max_hops", 2 }, { "tcp", true },
        { "udp", false }, { "fail_closed", true } } } };

bool checked(SettingsPageRig& rig, const char* key)
{
    return rig.find<QCheckBox>(QString::fromLatin1(key) + QStringLiteral("_switch"))->isChecked();
}

TEST_F(SettingsPageTest, WithNothingStoredShowsTheDefaults)
{
    show();
    EXPECT_TRUE(find("settings_tunnel_mode_systemProxy")->property("selected").toBool());
    EXPECT_FALSE(find("settings_tunnel_mode_proxyOnly")->property("selected").toBool());
    EXPECT_TRUE(find("settings_language_auto")->property("selected").toBool());
    EXPECT_FALSE(checked(*this, "settings_toggle_auto_connect"));
    EXPECT_FALSE(checked(*this, "settings_toggle_kill_switch"));
    EXPECT_TRUE(checked(*this, "settings_toggle_notifications"));
    EXPECT_FALSE(checked(*this, "settings_toggle_intranet_dns"));
    EXPECT_FALSE(checked(*this, "settings_toggle_quic_strict"));
    EXPECT_EQ(find<SettingsNavRow>("settings_custom_dns_row")->subtitle(), QStringLiteral("Not set — using airport default"));
    EXPECT_EQ(text("settings_status_socks"), QStringLiteral("SOCKS:--"));
    EXPECT_EQ(text("settings_status_http"), QStringLiteral("HTTP:--"));
    EXPECT_EQ(text("settings_status_badge"), QStringLiteral("Inactive"));
    // No capability document: neither the chain section nor the cut-over row.
    EXPECT_FALSE(page->chainSectionShown());
    EXPECT_FALSE(shown("settings_toggle_hard_cutover"));
    EXPECT_TRUE(shown("settings_tools"));
}

TEST_F(SettingsPageTest, StatusCardFollowsTheConnectionAndTheSocksSwitch)
{
    show();
    core.socks = 31080;
    core.http = 31081;
    core.setRunning(true);
    EXPECT_EQ(text("settings_status_socks"), QStringLiteral("SOCKS:31080"));
    EXPECT_EQ(text("settings_status_http"), QStringLiteral("HTTP:31081"));
    EXPECT_EQ(text("settings_status_badge"), QStringLiteral("Active"));
    awaitFuture(settings.setSocksProxyEnabled(false));
    EXPECT_EQ(text("settings_status_socks"), QStringLiteral("SOCKS:OFF"));
    core.setRunning(false);
    EXPECT_EQ(text("settings_status_socks"), QStringLiteral("SOCKS:OFF"));
    EXPECT_EQ(text("settings_status_http"), QStringLiteral("HTTP:--"));
}

TEST_F(SettingsPageTest, RowsFollowTheCoresCapabilities)
{
    struct Case {
        const char* name;
        std::optional<Json> capabilities;
        bool strictBound;
        bool chain;
        bool cutover;
    };
    Json both = kChaining;
    both.update(kTransactionalSwitch);
    Json udpChain = kChaining;
    udpChain["outbound_chain"]["udp"] = true;
    const Case cases[] = {
        { "no document", std::nullopt, true, false, false },
        { "chaining", kChaining, true, true, false },
        { "chaining with UDP", udpChain, true, false, false },
        { "transactional switch", kTransactionalSwitch, false, false, true },
        { "both", both, true, true, true },
    };
    for (const Case& c : cases) {
        capabilities = c.capabilities;
        strictUdp = c.strictBound;
        awaitFuture(settings.setUdpFailLoud(true));
        show();
        EXPECT_EQ(page->chainSectionShown(), c.chain) << c.name;
        EXPECT_EQ(shown("settings_toggle_hard_cutover"), c.cutover) << c.name;
        auto* strict = find<SettingsSwitchRow>("settings_toggle_quic_strict");
        EXPECT_EQ(strict->switchEnabled(), c.strictBound) << c.name;
        EXPECT_EQ(strict->isChecked(), c.strictBound) << c.name;
        EXPECT_EQ(strict->subtitle() == QStringLiteral("This feature requires a newer app version"), !c.strictBound) << c.name;
        if (c.cutover) {
            // Off and disabled, and its text says what off means.
            auto* cutover = find<SettingsSwitchRow>("settings_toggle_hard_cutover");
            EXPECT_FALSE(cutover->switchEnabled());
            EXPECT_FALSE(cutover->isChecked());
            EXPECT_EQ(cutover->subtitle(),
                QStringLiteral("Off: open browser tabs keep using the old node until their keep-alive expires (up to ~5 minutes) — "
                               "useful if you have a large download or video in progress that you don't want interrupted."));
            cutover->toggle()->click();
            EXPECT_FALSE(cutover->isChecked()) << "a click does not move it";
        }
    }
}

TEST_F(SettingsPageTest, ChainRowOpensTheDialogAndASaveIsReportedForTheNextConnect)
{
    capabilities = kChaining;
    show();
    ASSERT_TRUE(page->chainSectionShown());
    EXPECT_EQ(find<SettingsNavRow>("settings_chain_proxy_row")->subtitle(), QStringLiteral("Off · airport → personal exit → target"));
    tap("settings_chain_proxy_row");
    settle();
    EXPECT_EQ(chainDialogs, 1);
    EXPECT_EQ(toastText(), QStringLiteral("Chain proxy saved. It will apply on the next connection or reconnect."));
    chainChanged = false;
    tap("settings_chain_proxy_row");
    settle();
    EXPECT_EQ(chainDialogs, 2);
}

TEST_F(SettingsPageTest, RoutingRulesRowIsDimmedAndInertWhereTheAirportHasNone)
{
    int opened = 0;
    inputs.onOpenRuleSubscriptions = [&] { ++opened; };
    rulesAvailable = false;
    show();
    auto* row = find<SettingsNavRow>("settings_rule_subscription_row");
    EXPECT_EQ(row->subtitle(), QStringLiteral("Not supported by this airport"));
    EXPECT_NE(row->graphicsEffect(), nullptr);
    tap("settings_rule_subscription_row");
    EXPECT_EQ(opened, 0);
    rulesAvailable = true;
    show();
    EXPECT_EQ(find<SettingsNavRow>("settings_rule_subscription_row")->subtitle(), QStringLiteral("Add custom routing rules via URL/file"));
    tap("settings_rule_subscription_row");
    EXPECT_EQ(opened, 1);
}

TEST_F(SettingsPageTest, ASwitchStoredElsewhereMovesWithoutATap)
{
    show();
    awaitFuture(settings.setKillSwitch(true));
    EXPECT_TRUE(checked(*this, "settings_toggle_kill_switch"));
    awaitFuture(settings.setTunnelMode(TunnelMode::tun));
    EXPECT_TRUE(find("settings_tunnel_mode_tun")->property("selected").toBool());
    EXPECT_EQ(page->tunnelMode(), TunnelMode::tun);
}

TEST_F(SettingsPageTest, SwitchesWriteTheirSetting)
{
    QList<bool> killSwitch;
    inputs.onKillSwitchChanged = [&](bool on) {
        killSwitch << on;
        return asVoid(settings.setKillSwitch(on));
    };
    show();
    find<QCheckBox>("settings_toggle_kill_switch_switch")->click();
    find<QCheckBox>("settings_toggle_intranet_dns_switch")->click();
    find<QCheckBox>("settings_toggle_quic_strict_switch")->click();
    settle();
    EXPECT_EQ(killSwitch, QList<bool>({ true }));
    EXPECT_EQ(store->persisted(QStringLiteral("settings_kill_switch")), PreferenceValue(true));
    EXPECT_EQ(store->persisted(QStringLiteral("settings_allow_intranet_dns")), PreferenceValue(true));
    EXPECT_EQ(store->persisted(QStringLiteral("settings_udp_fail_loud")), PreferenceValue(true));
    EXPECT_TRUE(toastText().isEmpty());
}

TEST_F(SettingsPageTest, SwitchRowsAreTheKitsSwitchAndTheSpaceKeyTogglesThem)
{
    QList<bool> autoConnect;
    inputs.onAutoConnectChanged = [&](bool on) {
        autoConnect << on;
        return asVoid(settings.setAutoConnect(on));
    };
    show();
    for (const char* key : { "settings_toggle_auto_connect_switch", "settings_toggle_kill_switch_switch",
             "settings_toggle_notifications_switch", "settings_toggle_intranet_dns_switch", "settings_toggle_quic_strict_switch" })
        EXPECT_NE(find<AppSwitch>(key), nullptr) << key;
    auto* toggle = find<AppSwitch>("settings_toggle_auto_connect_switch");
    EXPECT_EQ(toggle->accessibleName(), QStringLiteral("Auto-Connect"));
    EXPECT_EQ(toggle->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
    window.activateWindow();
    toggle->setFocus(Qt::TabFocusReason);
    QTest::keyClick(toggle, Qt::Key_Space);
    settle();
    EXPECT_EQ(autoConnect, QList<bool>({ true }));
    EXPECT_TRUE(checked(*this, "settings_toggle_auto_connect"));
    EXPECT_EQ(store->persisted(QStringLiteral("settings_auto_connect")), PreferenceValue(true));
}

// The strict UDP row's write refreshes the page, which hands the row a new handler while the
// old one still runs. Reached through statics: the handler's captures are what is checked.
TEST(SettingsSwitchRowTest, AHandlerThatReplacesItselfKeepsItsCapturesUntilItReturns)
{
    static SettingsSwitchRow* row = nullptr;
    static std::weak_ptr<int> capture;
    static bool heldAfterReplacing = false;
    SettingsSwitchRow target(QStringLiteral("row"), 0xE3E7, QStringLiteral("Title"), QString());
    row = &target;
    auto token = std::make_shared<int>(0);
    capture = token;
    target.setOnChange([token = std::move(token)](bool) {
        row->setOnChange([](bool) {});
        heldAfterReplacing = !capture.expired();
    });
    target.toggle()->click();
    EXPECT_TRUE(heldAfterReplacing);
    EXPECT_TRUE(capture.expired()) << "the replaced handler outlived its call";
    EXPECT_TRUE(target.switchEnabled());
}

TEST_F(SettingsPageTest, ARefusedWriteShowsTheFailureAndTheStoredValue)
{
    inputs.onAutoConnectChanged = [this](bool on) { return asVoid(settings.setAutoConnect(on)); };
    store->failWritesFor = { QStringLiteral("settings_allow_intranet_dns"), QStringLiteral("settings_auto_connect") };
    show();
    find<QCheckBox>("settings_toggle_intranet_dns_switch")->click();
    settle();
    EXPECT_TRUE(toastText().startsWith(QStringLiteral("Save failed. Please retry."))) << toastText().toStdString();
    EXPECT_FALSE(checked(*this, "settings_toggle_intranet_dns"));
    EXPECT_FALSE(settings.allowIntranetDns()) << "the session went back to what the file holds";
    find<QCheckBox>("settings_toggle_auto_connect_switch")->click();
    settle();
    EXPECT_FALSE(checked(*this, "settings_toggle_auto_connect"));
    EXPECT_FALSE(settings.autoConnect());
}

TEST_F(SettingsPageTest, LanguageChipsCallBackEvenForTheSelectedOne)
{
    show();
    tap("settings_language_auto");
    tap("settings_language_ar");
    EXPECT_EQ(languageCalls, QStringList({ QStringLiteral("auto"), QStringLiteral("ar") }));
    EXPECT_TRUE(find("settings_language_ar")->property("selected").toBool());
    EXPECT_FALSE(find("settings_language_auto")->property("selected").toBool());
    EXPECT_EQ(find("settings_language_en")->accessibleName(), QStringLiteral("Language: English"));
}

TEST_F(SettingsPageTest, TunnelModeCardsHandOnlyANewModeToTheShell)
{
    show();
    tap("settings_tunnel_mode_systemProxy");
    EXPECT_TRUE(tunnelCalls.isEmpty());
    tap("settings_tunnel_mode_proxyOnly");
    settle();
    EXPECT_EQ(tunnelCalls, QList<TunnelMode>({ TunnelMode::proxyOnly }));
    EXPECT_EQ(store->persisted(QStringLiteral("settings_tunnel_mode")), PreferenceValue(QStringLiteral("proxy_only")));
    EXPECT_TRUE(find("settings_tunnel_mode_proxyOnly")->property("selected").toBool());
    EXPECT_EQ(find("settings_tunnel_mode_proxyOnly")->accessibleName(),
        QStringLiteral("Connection mode: Proxy only. Local listener only; configure your browser manually"));
}

TEST_F(SettingsPageTest, SelectorStandsSideBySideFrom620Pixels)
{
    TunnelModeSelector selector(TunnelMode::tun, {});
    selector.resize(620, 200);
    selector.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(selector.sideBySide());
    EXPECT_EQ(selector.findChild<QWidget*>(QStringLiteral("settings_tunnel_mode_check")), nullptr);
    selector.resize(619, 300);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(selector.sideBySide());
    QWidget* check = selector.findChild<QWidget*>(QStringLiteral("settings_tunnel_mode_check"));
    ASSERT_NE(check, nullptr);
    EXPECT_TRUE(selector.card(TunnelMode::tun)->isAncestorOf(check));
}

// The subtitles are cut only when they need more than two lines: a Chinese or Arabic line,
// taller than the label font's own line spacing, is still one line.
TEST_F(SettingsPageTest, ModeCardSubtitlesThatFitInTwoLinesAreNotCut)
{
    for (const QLocale& locale : { QLocale(QLocale::Chinese, QLocale::China), QLocale(QLocale::Arabic), QLocale(QLocale::English) }) {
        LocaleController::instance().setLocale(locale);
        TunnelModeSelector selector(TunnelMode::systemProxy, {});
        selector.resize(640, 200);
        selector.show();
        QCoreApplication::processEvents();
        ASSERT_TRUE(selector.sideBySide());
        for (TunnelMode mode : { TunnelMode::systemProxy, TunnelMode::proxyOnly, TunnelMode::tun }) {
            for (const ThemedLabel* label : selector.card(mode)->findChildren<ThemedLabel*>())
                EXPECT_FALSE(label->text().endsWith(QChar(0x2026))) << locale.name().toStdString() << ": " << label->text().toStdString();
        }
        // Resized without leaving the side-by-side layout, each subtitle is cut for its new width.
        selector.resize(1000, 200);
        QCoreApplication::processEvents();
        for (const ThemedLabel* label : selector.card(TunnelMode::proxyOnly)->findChildren<ThemedLabel*>())
            EXPECT_FALSE(label->text().endsWith(QChar(0x2026))) << locale.name().toStdString() << " at 1000";
    }
    LocaleController::instance().setLocale(QLocale(QLocale::English));
}

TEST_F(SettingsPageTest, AChangedModeMovesBothCardsLooksOver180Milliseconds)
{
    TunnelModeSelector selector(TunnelMode::systemProxy, {});
    selector.resize(700, 200);
    selector.show();
    const AppColors colors = AppColors::of(&selector);
    const auto box = [&](TunnelMode mode) { return static_cast<RoundedBox*>(selector.card(mode)->child()); };
    EXPECT_EQ(box(TunnelMode::systemProxy)->borderColor(), colors.accent);
    EXPECT_EQ(box(TunnelMode::systemProxy)->fillColor(), colorWithOpacity(colors.accent, 0.10));
    EXPECT_EQ(box(TunnelMode::proxyOnly)->borderColor(), colors.border);

    QTest::mouseClick(selector.card(TunnelMode::proxyOnly), Qt::LeftButton, {}, QPoint(4, 4));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(box(TunnelMode::proxyOnly)->borderColor(), colors.border); // the change has just begun
    EXPECT_EQ(box(TunnelMode::systemProxy)->borderColor(), colors.accent);
    advance(std::chrono::milliseconds(96));
    const QRgb halfway = box(TunnelMode::proxyOnly)->borderColor();
    EXPECT_NE(halfway, colors.border);
    EXPECT_NE(halfway, colors.accent);
    EXPECT_NE(box(TunnelMode::systemProxy)->borderColor(), colors.accent);
    advance(std::chrono::milliseconds(96));
    EXPECT_EQ(box(TunnelMode::proxyOnly)->borderColor(), colors.accent);
    EXPECT_EQ(box(TunnelMode::proxyOnly)->fillColor(), colorWithOpacity(colors.accent, 0.10));
    EXPECT_EQ(box(TunnelMode::systemProxy)->borderColor(), colors.border);
    EXPECT_EQ(box(TunnelMode::systemProxy)->fillColor(), colors.surface);

    // Under reduced motion the look changes at once.
    setPrefersReducedMotion(true);
    QTest::mouseClick(selector.card(TunnelMode::tun), Qt::LeftButton, {}, QPoint(4, 4));
    setPrefersReducedMotion(false);
    EXPECT_EQ(box(TunnelMode::tun)->borderColor(), colors.accent);
    EXPECT_EQ(box(TunnelMode::proxyOnly)->borderColor(), colors.border);
}

TEST_F(SettingsPageTest, TheSelectedColourTileFramesItselfOver150Milliseconds)
{
    PersonalThemeColorsPanel::Inputs inputs;
    inputs.airportDefaults = { 0xFF3366CC, 0xFFF4F6FB, 0xFFFFFFFF, 0xFF0E1320, 0xFF151B2B };
    PersonalThemeColorsPanel panel(inputs, &window);
    panel.resize(480, 900);
    panel.QWidget::show();
    const AppColors colors = AppColors::of(&panel);
    const auto tile
        = [&](const char* slot) { return panel.findChild<RoundedBox*>(QStringLiteral("personal_theme_color_") + QLatin1String(slot)); };
    ASSERT_TRUE(tile("primary"));
    EXPECT_EQ(tile("primary")->borderColor(), colors.accent);
    EXPECT_EQ(tile("primary")->fillColor(), colorWithOpacity(colors.accent, 0.08));
    EXPECT_EQ(tile("darkBackground")->borderColor(), colors.border);

    panel.select(ThemeColorSlot::darkBackground);
    EXPECT_EQ(tile("darkBackground")->borderColor(), colors.border);
    advance(std::chrono::milliseconds(80));
    EXPECT_NE(tile("darkBackground")->borderColor(), colors.border);
    EXPECT_NE(tile("darkBackground")->borderColor(), colors.accent);
    EXPECT_NE(tile("primary")->borderColor(), colors.accent);
    advance(std::chrono::milliseconds(80));
    EXPECT_EQ(tile("darkBackground")->borderColor(), colors.accent);
    EXPECT_EQ(tile("darkBackground")->fillColor(), colorWithOpacity(colors.accent, 0.08));
    EXPECT_EQ(tile("primary")->borderColor(), colors.border);
    EXPECT_EQ(qAlpha(tile("primary")->fillColor()), 0);
    // An unselected tile shows the sheet behind it, not the page's grey: the scroll content paints nothing.
    ASSERT_TRUE(panel.findChild<QScrollArea*>());
    EXPECT_FALSE(panel.findChild<QScrollArea*>()->widget()->autoFillBackground());

    setPrefersReducedMotion(true);
    panel.select(ThemeColorSlot::lightNavigation);
    setPrefersReducedMotion(false);
    EXPECT_EQ(tile("lightNavigation")->borderColor(), colors.accent);
    EXPECT_EQ(tile("darkBackground")->borderColor(), colors.border);
}

} // namespace
