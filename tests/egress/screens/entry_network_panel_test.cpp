#include "app/egress/screens/entry_network_panel.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_controller.h"
#include "tests/egress/entry_pool_fixture.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

using namespace entry_pool_fixture;

Json document()
{
    return Json { { "version", "v1" },
        { "pools", { { "pool-a", Json::array({ Json { { "addr", "10.0.0.1" }, { "port", 443 }, { "priority", 1 } } }) } } },
        { "hosts", { { "node.example", "pool-a" } } } };
}

class EntryNetworkPanelTest : public EntryPoolTest {
protected:
    EntryNetworkPanelTest()
    {
        selection = Json { { "decision", "use_v3" }, { "authenticated_read_actions", { "entry.pool" } } };
        pool->setTunnelActive(false);
        queries.held.insert(QStringLiteral("entry.pool"));
    }

    // The panel inside a shown window, as a page holds it.
    EntryNetworkPanel* show(bool compact)
    {
        hosts.push_back(std::make_unique<QWidget>());
        QWidget* host = hosts.back().get();
        auto* panel = new EntryNetworkPanel(compact, host, pool.get());
        panel->resize(480, 240);
        host->resize(480, 240);
        host->show();
        return panel;
    }
    std::vector<std::unique_ptr<QWidget>> hosts;
    template <typename T> T* child(EntryNetworkPanel& panel, const char* key) { return panel.findChild<T*>(QString::fromLatin1(key)); }
    QString text(EntryNetworkPanel& panel, const char* key) { return child<QLabel>(panel, key)->text(); }

    // Answers the held recheck with a network section of these fields.
    void answer(Json fields)
    {
        fields["protocol"] = "entry-network@1";
        fields["request_id"] = queries.calls.last().params["network_context"]["request_id"];
        Json doc = document();
        doc["ext"]["network"] = fields;
        queries.release(doc);
    }
};

TEST_F(EntryNetworkPanelTest, TheHomePanelTakesNoSpaceUntilThereIsSomethingToSay)
{
    auto compact = show(true);
    EXPECT_FALSE(compact->isVisible());
    auto full = show(false);
    EXPECT_TRUE(full->isVisible());
    EXPECT_EQ(text(*full, "entry_network_title"), QStringLiteral("Entry point check"));
    EXPECT_EQ(text(*full, "entry_network_status"), QStringLiteral("Check the current network and refresh your entry point selection."));
    EXPECT_TRUE(child<QPushButton>(*full, "entry_network_recheck")->isVisible());
    EXPECT_FALSE(child<QPushButton>(*full, "entry_network_dismiss")->isVisible());
    EXPECT_FALSE(child<QLabel>(*full, "entry_network_result")->isVisible());
}

TEST_F(EntryNetworkPanelTest, ARecheckShowsItsProgressAndThenItsResult)
{
    auto panel = show(false);
    QTest::mouseClick(child<QPushButton>(*panel, "entry_network_recheck"), Qt::LeftButton);
    ASSERT_EQ(queries.pending.size(), 1u);
    auto* recheck = child<QPushButton>(*panel, "entry_network_recheck");
    EXPECT_FALSE(recheck->isEnabled());
    EXPECT_TRUE(recheck->findChild<ProgressRing*>()->isVisible());
    EXPECT_EQ(text(*panel, "entry_network_recheck_label"), QStringLiteral("Checking…"));
    answer(Json { { "policy_enabled", false }, { "source_region", "mainland_cn" }, { "observation", "fresh" } });
    EXPECT_TRUE(recheck->isEnabled());
    EXPECT_FALSE(recheck->findChild<ProgressRing*>()->isVisible());
    EXPECT_EQ(text(*panel, "entry_network_result"), QStringLiteral("Entry points updated. They will be used on your next connection."));
}

TEST_F(EntryNetworkPanelTest, FailedOutcomesAdviseDisconnectingOnlyForTheOwnTunnel)
{
    auto panel = show(true);
    struct Case {
        const char* reason;
        const char* shown;
    };
    for (const Case& c :
        { Case { "own_tunnel", "Disconnect before checking your network again. Existing entry points were kept." },
            Case { "vpn_detected", "Could not confirm your current network. Existing entry points were kept. Please try again later." } }) {
        Future<EntryNetworkRecheckResult> done = pool->networkRecheck(true);
        answer(
            Json { { "policy_enabled", false }, { "source_region", "mainland_cn" }, { "observation", "fresh" }, { "reason", c.reason } });
        ASSERT_TRUE(done.isReady());
        EXPECT_TRUE(panel->isVisible()) << c.reason;
        EXPECT_EQ(text(*panel, "entry_network_result"), QString::fromUtf8(c.shown)) << c.reason;
        EXPECT_TRUE(child<QPushButton>(*panel, "entry_network_dismiss")->isVisible()) << "the home panel can always be dismissed";
    }
    QTest::mouseClick(child<QPushButton>(*panel, "entry_network_dismiss"), Qt::LeftButton);
    EXPECT_FALSE(panel->isVisible()) << "without hint or outcome the home panel goes";
}

TEST_F(EntryNetworkPanelTest, AHintReplacesTheDescriptionUntilItIsDismissed)
{
    auto full = show(false);
    auto compact = show(true);
    Future<EntryNetworkRecheckResult> done = pool->networkRecheck(true);
    answer(Json {
        { "policy_enabled", true }, { "source_region", "non_mainland_cn" }, { "observation", "fresh" }, { "hint_key", "outside_cn" } });
    ASSERT_TRUE(pool->hint());
    for (EntryNetworkPanel* panel : { full, compact }) {
        EXPECT_TRUE(panel->isVisible());
        EXPECT_TRUE(text(*panel, "entry_network_status")
                        .startsWith(QStringLiteral("Your current network exit appears to be outside mainland China.")));
        EXPECT_TRUE(child<QPushButton>(*panel, "entry_network_dismiss")->isVisible());
        EXPECT_EQ(child<QPushButton>(*panel, "entry_network_dismiss")->text(), QStringLiteral("Got it"));
    }
    QTest::mouseClick(child<QPushButton>(*full, "entry_network_dismiss"), Qt::LeftButton);
    EXPECT_EQ(text(*full, "entry_network_status"), QStringLiteral("Check the current network and refresh your entry point selection."));
    EXPECT_FALSE(child<QPushButton>(*full, "entry_network_dismiss")->isVisible());
    EXPECT_FALSE(compact->isVisible());
}

// The recheck button has the tools page's filled look, and its icon and either label fit
// inside it in every language, so neither clips nor the button jumps when a check starts.
TEST_F(EntryNetworkPanelTest, TheRecheckButtonFitsItsLabelsInEveryLanguage)
{
    const struct {
        QLocale locale;
        const char* name;
    } languages[] = {
        { QLocale(QLocale::English), "en" },
        { QLocale(QLocale::Arabic), "ar" },
        { QLocale(QLocale::German), "de" },
        { QLocale(QLocale::Russian), "ru" },
        { QLocale(QLocale::Vietnamese), "vi" },
        { QLocale(QLocale::Hindi), "hi" },
        { QLocale(QLocale::Chinese, QLocale::China), "zh" },
        { QLocale(QLocale::Chinese, QLocale::Taiwan), "zh_TW" },
    };
    for (const auto& language : languages) {
        LocaleController::instance().setLocale(language.locale);
        auto panel = show(false);
        auto* recheck = child<QPushButton>(*panel, "entry_network_recheck");
        auto* label = child<QLabel>(*panel, "entry_network_recheck_label");
        EXPECT_EQ(recheck->property("buttonLook").toString(), QStringLiteral("filled")) << language.name;
        EXPECT_GE(recheck->height(), 36) << language.name;
        const QFontMetrics metrics(label->font());
        for (const bool busy : { false, true }) {
            if (busy)
                QTest::mouseClick(recheck, Qt::LeftButton);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            const QString shown = label->text();
            EXPECT_EQ(shown, busy ? AppLocalizations::of(panel).entryNetworkChecking() : AppLocalizations::of(panel).entryNetworkRecheck());
            EXPECT_GE(label->width(), metrics.horizontalAdvance(shown)) << language.name << " " << shown.toStdString();
            EXPECT_TRUE(recheck->rect().contains(label->geometry())) << language.name;
            const QWidget* icon = busy ? static_cast<QWidget*>(recheck->findChild<ProgressRing*>()) : recheck->findChild<IconView*>();
            EXPECT_TRUE(icon->isVisible()) << language.name;
            EXPECT_TRUE(recheck->rect().contains(icon->geometry())) << language.name;
            EXPECT_FALSE(icon->geometry().intersects(label->geometry())) << language.name;
        }
        EXPECT_EQ(recheck->findChild<IconView*>()->codePoint(), 0xE514u);
        answer(Json { { "policy_enabled", false }, { "source_region", "mainland_cn" }, { "observation", "fresh" } });
        hosts.clear();
    }
    LocaleController::instance().setLocale(QLocale(QLocale::English));
}

} // namespace
