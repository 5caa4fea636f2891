#include "app/bundles/bundle_runtime.h"
#include "app/bundles/screens/bundle_policy_rows.h"
#include "app/bundles/screens/bundle_runtime_details_page.h"
#include "app/bundles/screens/bundle_status_panel.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/expandable_status_panel.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QToolButton>

namespace {

namespace Rows = BundlePolicyRows;

BundleRuntimeStatus withAge(qint64 age, bool lkg = true, bool running = true, bool legacy = false)
{
    BundleRuntimeStatus s;
    s.lkgAgeSeconds = age;
    s.lkgLoaded = lkg;
    s.running = running;
    s.legacyFallback = legacy;
    return s;
}

TEST(BundleStatusPanelTexts, SeverityBannerAndAge)
{
    const struct {
        BundleRuntimeStatus status;
        BundleStatusSeverity level;
        const char* english;
    } cases[] = {
        { withAge(3600), BundleStatusSeverity::none, nullptr },
        { withAge(3601), BundleStatusSeverity::info, "Middleware unreachable for 1 h — serving from local cache." },
        { withAge(86401), BundleStatusSeverity::warning, "Middleware unreachable for 24 h — serving from local cache." },
        { withAge(259201), BundleStatusSeverity::error, "Middleware unreachable for 72 h — serving from local cache." },
        { withAge(999999, false, false), BundleStatusSeverity::none, nullptr },
        { withAge(0, false, false, true), BundleStatusSeverity::error,
            "Middleware offline for an extended period — reverted to legacy configuration mode." },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BundleStatusPanel::severity(c.status), c.level) << c.status.lkgAgeSeconds;
        if (c.english) {
            EXPECT_EQ(BundleStatusPanel::severityMessage(c.status, false), QString::fromUtf8(c.english));
        }
    }
    EXPECT_EQ(BundleStatusPanel::severityMessage(withAge(7300), true), QString::fromUtf8("中间件离线 2 小时,使用本地缓存"));
    const std::pair<qint64, const char*> ages[]
        = { { 59, "59s" }, { 60, "1m" }, { 3599, "59m" }, { 3600, "1h" }, { 86399, "23h" }, { 86400, "1d" } };
    for (const auto& [seconds, text] : ages)
        EXPECT_EQ(BundleStatusPanel::compactAge(seconds), QLatin1String(text));
}

QString labelText(const QWidget& root, const char* key)
{
    auto* label = root.findChild<QLabel*>(QLatin1String(key));
    return label ? label->text() : QStringLiteral("<missing>");
}

TEST(BundleStatusPanelView, CardRowsStripAndASingleRefreshAtATime)
{
    int refreshes = 0;
    BundleStatusPanel* panel = nullptr;
    BundleStatusPanel view(false, true, [&] {
        ++refreshes;
        panel->refresh(); // a second press while the first runs
    });
    panel = &view;
    EXPECT_EQ(labelText(view, "bundle_status_active_bundle"), QString::fromUtf8("(无)"));
    EXPECT_EQ(labelText(view, "bundle_status_local_cache"), QString::fromUtf8("未加载"));
    // The status document's "None" is a word of the core's, read to the user in their language.
    EXPECT_EQ(labelText(view, "bundle_status_last_activation"), QString::fromUtf8("无"));
    BundleRuntimeStatus s = withAge(7200);
    s.killSwitchEngaged = true;
    s.activeBundleId = QStringLiteral("b-7");
    view.setStatus(s);
    EXPECT_EQ(labelText(view, "bundle_status_local_cache"), QString::fromUtf8("已就绪(2h)"));
    EXPECT_EQ(labelText(view, "bundle_status_kill_switch_text"), QString::fromUtf8("Bundle 紧急停止已激活"));
    EXPECT_EQ(labelText(view, "bundle_status_active_bundle"), QStringLiteral("b-7"));
    view.refresh();
    EXPECT_EQ(refreshes, 1);
    EXPECT_FALSE(view.busy());
}

QList<char32_t> iconsOf(const QWidget& root)
{
    QList<char32_t> icons;
    for (const IconView* icon : root.findChildren<IconView*>())
        icons << icon->codePoint();
    return icons;
}

TEST(BundleStatusPanelView, RefreshShowsItsIconAndASpinnerWhileBusy)
{
    BundleStatusPanel* panel = nullptr;
    bool spinningDuringRefresh = false;
    bool enabledDuringRefresh = true;
    BundleStatusPanel view(false, false, [&] {
        auto* button = panel->findChild<QToolButton*>(QStringLiteral("bundle_status_refresh"));
        spinningDuringRefresh = button && button->findChild<ProgressRing*>() && !button->findChild<IconView*>();
        enabledDuringRefresh = button && button->isEnabled();
    });
    panel = &view;
    BundleRuntimeStatus engaged;
    engaged.killSwitchEngaged = true;
    view.setStatus(engaged);
    auto* idle = view.findChild<QToolButton*>(QStringLiteral("bundle_status_refresh"));
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->toolTip(), QStringLiteral("Refresh"));
    ASSERT_TRUE(idle->findChild<IconView*>());
    EXPECT_EQ(idle->findChild<IconView*>()->codePoint(), char32_t(0xE514));
    EXPECT_FALSE(idle->findChild<ProgressRing*>());
    EXPECT_TRUE(iconsOf(view).contains(char32_t(0xEE82)));
    EXPECT_TRUE(iconsOf(view).contains(char32_t(0xE0E1)));
    view.refresh();
    EXPECT_TRUE(spinningDuringRefresh);
    EXPECT_FALSE(enabledDuringRefresh);
    auto* after = view.findChild<QToolButton*>(QStringLiteral("bundle_status_refresh"));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->isEnabled());
    EXPECT_FALSE(after->findChild<ProgressRing*>());
}

TEST(BundleScreenIcons, EveryIconTheScreensDrawIsInTheTable)
{
    const char32_t drawn[] = { 0xEE82, 0xE514, 0xE0E1, 0xEE7B, 0xF3F1, 0xEE36, 0xEE71, 0xE092, 0xE33D, 0xE155, 0xF3A6, 0xEFFF, 0xF414,
        0xEF1A, 0xEEDD, 0xEEC3, 0xF394, 0xE30B };
    for (char32_t codePoint : drawn)
        EXPECT_NE(materialGlyphFor(codePoint), 0u) << std::hex << uint(codePoint);
    EXPECT_TRUE(isDirectionalIcon(0xE092));
    EXPECT_TRUE(isDirectionalIcon(0xE30B));
    EXPECT_FALSE(isDirectionalIcon(0xE155));
    QWidget parent;
    QWidget* row = Rows::makeRow(BundlePolicyKind::flowPersona, Json { { "persona_id", "p" }, { "persona_kind", "voice_call_like" } },
        1'800'000'000, false, {}, &parent);
    EXPECT_EQ(iconsOf(*row), QList<char32_t> { 0xEF1A });
}

TEST(BundlePolicyRowTexts, ActivityPersonaAndScheduler)
{
    const qint64 now = 1'800'000'000;
    const std::pair<qint64, const char*> english[] = { { 0, "Active since: unknown" }, { now + 3600, "Active since (unix): 1800003600" },
        { now - 59, "Active for 59s" }, { now - 60, "Active for 1m" }, { now - 3599, "Active for 59m" }, { now - 86399, "Active for 23h" },
        { now - 86400, "Active for 1d" } };
    for (const auto& [since, text] : english)
        EXPECT_EQ(Rows::policyActivityText(since, false, now), QLatin1String(text));
    EXPECT_EQ(Rows::policyActivityText(now - 90, true, now), QString::fromUtf8("已激活 1分钟"));
    EXPECT_EQ(Rows::personaKindLabel(QStringLiteral("low_latency"), false), QStringLiteral("Low latency"));
    EXPECT_EQ(Rows::personaKindLabel(QStringLiteral("custom_kind"), true), QStringLiteral("custom_kind"));
    EXPECT_EQ(Rows::personaKindLabel(QString(), false), QStringLiteral("(unknown)"));
    EXPECT_EQ(Rows::personaKindIcon(QStringLiteral("custom_kind")), char32_t(0xE30B));
    EXPECT_EQ(Rows::schedulerKindLabel(QStringLiteral("Round_Robin"), false), QStringLiteral("Round_Robin"));
    EXPECT_EQ(Rows::schedulerKindLabel(QStringLiteral("round_robin"), true), QString::fromUtf8("轮询"));
    EXPECT_EQ(Rows::rowKey(BundlePolicyKind::flowPersona, Json { { "persona_id", "" } }), QStringLiteral("flow_persona_row_"));
}

TEST(BundlePolicyRowView, EmptyModesAndNoId)
{
    QWidget parent;
    QWidget* row = Rows::makeRow(BundlePolicyKind::packetTemplate,
        Json { { "template_id", "" }, { "schema_version", 2 }, { "sequence", 5 } }, 1'800'000'000, false, {}, &parent);
    EXPECT_EQ(row->objectName(), QStringLiteral("packet_template_row_"));
    QStringList texts;
    for (QLabel* label : row->findChildren<QLabel*>())
        texts << label->text();
    const QString all = texts.join(QLatin1Char('|'));
    EXPECT_TRUE(all.contains(QStringLiteral("(no id)"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("record: |?"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("padding: |?"))) << all.toStdString();
    EXPECT_FALSE(all.contains(QStringLiteral("Applies to:")));
}

struct PageRig {
    std::optional<Json> capability;
    Json status = Json { { "running", true } };
    BundleRuntime runtime { access() };

    BundleRuntime::CoreAccess access()
    {
        BundleRuntime::CoreAccess core;
        core.supportsBundleRuntime = [] { return true; };
        core.readStatus = [this] { return std::optional<Json>(status); };
        return core;
    }

    std::unique_ptr<BundleRuntimeDetailsPage> page()
    {
        BundleRuntimeDetailsPage::Setup setup;
        setup.runtime = &runtime;
        setup.capability = [this] { return capability; };
        return std::make_unique<BundleRuntimeDetailsPage>(std::move(setup));
    }
};

TEST(BundleRuntimeDetailsPageView, SectionsFollowTheAdvertisedKinds)
{
    PageRig rig;
    const struct {
        std::optional<Json> capability;
        QStringList sections;
    } cases[] = {
        { std::nullopt, {} },
        { Json::parse(R"({"payload_kinds": {"flow_persona": {}}})"), { QStringLiteral("bundle_status_flow_personas_section") } },
        { Json::parse(R"({"payload_kinds": {"flow_persona": null}})"), {} },
        { Json::parse(R"({"payload_kinds": ["flow_persona"]})"), {} },
    };
    for (const auto& c : cases) {
        rig.capability = c.capability;
        const auto page = rig.page();
        QStringList found;
        for (auto* panel : page->findChildren<ExpandableStatusPanel*>())
            found << panel->objectName();
        EXPECT_EQ(found, c.sections);
        EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("bundle_status_phase_c_unsupported_hint")) != nullptr, c.sections.isEmpty());
        EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("bundle_status_surface")));
    }
}

TEST(BundleRuntimeDetailsPageView, AKillSwitchEngagingWhileOpenShowsItsStrip)
{
    PageRig rig;
    const auto page = rig.page();
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("bundle_status_kill_switch")));
    rig.status = Json { { "running", true }, { "kill_switch_engaged", true }, { "kill_switch_policy", { { "switch_id", "ks" } } },
        { "flow_personas", Json::array({ Json { { "persona_id", "p-1" } } }) } };
    rig.runtime.refreshStatus();
    QCoreApplication::processEvents();
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("bundle_status_kill_switch")));
}

TEST(BundleRuntimeDetailsPageView, SectionsCountLoadingUntilTheCoreReportsAListAndNoneForAnEmptyOne)
{
    PageRig rig;
    rig.capability = Json::parse(R"({"payload_kinds": {"flow_persona": {}, "packet_template": {}}})");
    // The page's own first reading: the core reports packet templates (none active) but no personas.
    rig.status = Json { { "running", true }, { "packet_templates", Json::array() } };
    const auto page = rig.page();
    const auto count = [&](const char* key) {
        auto* section = page->findChild<ExpandableStatusPanel*>(QLatin1String(key));
        return section ? section->countText() : QStringLiteral("<missing>");
    };
    EXPECT_EQ(count("bundle_status_flow_personas_section"), QStringLiteral("Loading"));
    EXPECT_EQ(count("bundle_status_packet_templates_section"), QStringLiteral("None"));

    rig.status = Json { { "running", true }, { "packet_templates", Json::array() },
        { "flow_personas", Json::array({ Json { { "persona_id", "p-1" } }, Json { { "persona_id", "p-2" } } }) } };
    rig.runtime.refreshStatus();
    EXPECT_EQ(count("bundle_status_flow_personas_section"), QStringLiteral("2"));
    EXPECT_EQ(count("bundle_status_packet_templates_section"), QStringLiteral("None"));

    // A page opened later starts from the lists already known.
    const auto second = rig.page();
    auto* personas = second->findChild<ExpandableStatusPanel*>(QStringLiteral("bundle_status_flow_personas_section"));
    ASSERT_TRUE(personas);
    EXPECT_EQ(personas->countText(), QStringLiteral("2"));
}

TEST(BundleRuntimeLists, EachListIsAnnouncedWhenItChangesAndIsNoneWhenNotReported)
{
    PageRig rig;
    QList<std::optional<qsizetype>> personas;
    int packetAnnouncements = 0;
    QObject::connect(&rig.runtime, &BundleRuntime::flowPersonasChanged,
        [&](const std::optional<QList<FlowPersonaStatus>>& rows) { personas << (rows ? std::optional(rows->size()) : std::nullopt); });
    QObject::connect(&rig.runtime, &BundleRuntime::packetTemplatesChanged, [&](const auto&) { ++packetAnnouncements; });
    EXPECT_FALSE(rig.runtime.policyLists().flowPersonas.has_value());
    const Json steps[] = {
        Json { { "running", true }, { "flow_personas", Json::array() } },
        Json { { "running", true }, { "flow_personas", Json::array() } },
        Json { { "running", true }, { "flow_personas", Json::array({ Json { { "persona_id", "p" } } }) } },
        Json { { "running", true }, { "flow_personas", nullptr } },
        Json { { "running", true }, { "flow_personas", "not a list" } },
        Json { { "running", true }, { "flow_personas", Json::array() } },
    };
    for (const Json& step : steps) {
        rig.status = step;
        rig.runtime.refreshStatus();
    }
    const QList<std::optional<qsizetype>> expected { 0, 1, std::nullopt, 0 };
    EXPECT_EQ(personas, expected);
    EXPECT_EQ(packetAnnouncements, 0);
    EXPECT_EQ(rig.runtime.policyLists().flowPersonas, std::optional(QList<FlowPersonaStatus> {}));
}

} // namespace
