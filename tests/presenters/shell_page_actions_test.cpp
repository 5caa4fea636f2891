#include "app/presenters/shell_page_actions.h"
#include "app/routing/rules/route_mode_controller.h"
#include "app/storage/settings_service.h"

#include "tests/support/drive.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using Kind = ShellPageActions::ToastKind;
using Text = ShellPageActions::Text;

ServerNode nodeNamed(const QString& name)
{
    return ServerNode(QStringLiteral("198.51.100.7"), name, 443, QStringLiteral("vless"), Json::object());
}

class ShellPageActionsTest : public VirtualTimeTest {
protected:
    ShellPageActionsTest()
        : store(std::make_shared<FakePreferencesStore>())
        , settings(fakePreferencesSource(store))
        , routeMode(settings, [this] { return tunRuleUnsupported && settings.tunnelMode() == TunnelMode::tun; })
    {
    }

    void build()
    {
        EXPECT_TRUE(settings.load().isReady());
        ShellPageActions::Neighbours n;
        n.clock = &clock();
        n.settings = &settings;
        n.routeMode = &routeMode;
        n.tunRuleModeUnsupported = [this] { return tunRuleUnsupported && settings.tunnelMode() == TunnelMode::tun; };
        n.text = [](Text role) {
            switch (role) {
            case Text::tunRuleModeUnsupported:
                return QStringLiteral("no TUN rules");
            case Text::restartingForProxyPorts:
                return QStringLiteral("Restarting connection to apply proxy ports...");
            case Text::disconnected:
                return QStringLiteral("Disconnected");
            case Text::applyProxyPortsFailed:
                break;
            }
            return QStringLiteral("Failed to apply proxy ports: ");
        };
        n.languageChangedText = [](const QString& code) { return QStringLiteral("language is now ") + code; };
        n.toast = [this](Kind kind, const QString& text) { toasts << std::make_pair(kind, text); };
        n.status = [this] { return status; };
        n.busy = [this] { return busy; };
        n.currentNode = [this] { return current; };
        n.connectNode = [this](ServerNode node, bool isExplicit) {
            connects << std::make_pair(node.name(), isExplicit);
            events << QStringLiteral("connect");
            return connectResult;
        };
        n.disconnect = [this] {
            events << QStringLiteral("disconnect");
            return disconnectResult;
        };
        n.stopStatsTicker = [this] { events << QStringLiteral("stop ticker"); };
        n.presentDisconnected = [this](const QString& text) {
            events << QStringLiteral("disconnected: ") + text;
            status = ShellStatus::disconnected;
        };
        n.documentUrl = [this](ShellPageActions::Document document) { return documents.value(int(document)); };
        n.launchUrl = [this](const QUrl& url) {
            launched << url.toString();
            return true;
        };
        n.consoleLine = [this](const QString& line) { console << line; };
        n.setNodeFilter = [this](const QString& text) { filter = text; };
        n.resetForAirportSwitch = [this] { events << QStringLiteral("reset"); };
        n.onLogout = [this] { events << QStringLiteral("logout"); };
        actions = std::make_unique<ShellPageActions>(std::move(n));
    }

    std::shared_ptr<FakePreferencesStore> store;
    SettingsService settings;
    bool tunRuleUnsupported = false;
    RouteModeController routeMode;
    ShellStatus status = ShellStatus::disconnected;
    bool busy = false;
    std::optional<ServerNode> current;
    Future<void> connectResult = Future<void>::ready();
    Future<bool> disconnectResult = Future<bool>::ready(true);
    QList<std::pair<Kind, QString>> toasts;
    QList<std::pair<QString, bool>> connects;
    QStringList events, launched, console;
    QHash<int, QString> documents;
    QString filter;
    std::unique_ptr<ShellPageActions> actions;
};

TEST_F(ShellPageActionsTest, TheStoredTunnelModeAgainStoresNothingAndDoesNotReconnect)
{
    store->seed(QStringLiteral("settings_tunnel_mode"), QStringLiteral("system_proxy"));
    build();
    status = ShellStatus::connected;
    current = nodeNamed(QStringLiteral("Tokyo"));
    store->writeLog.clear();
    drive(clock(), actions->setTunnelMode(TunnelMode::systemProxy));
    EXPECT_TRUE(store->writeLog.isEmpty()) << qPrintable(store->writeLog.join(u','));
    EXPECT_TRUE(connects.isEmpty());
}

TEST_F(ShellPageActionsTest, TunWhileConnectedInRuleModeOnACoreWithoutTunRulesReconnectsGlobalAndKeepsRuleStored)
{
    store->seed(QStringLiteral("settings_route_mode"), QStringLiteral("rule"));
    build();
    tunRuleUnsupported = true;
    routeMode.load();
    ASSERT_EQ(routeMode.mode(), RouteMode::rule);
    status = ShellStatus::connected;
    current = nodeNamed(QStringLiteral("Tokyo"));
    drive(clock(), actions->setTunnelMode(TunnelMode::tun));
    EXPECT_EQ(store->value(QStringLiteral("settings_tunnel_mode")), PreferenceValue(QStringLiteral("tun")));
    EXPECT_EQ(routeMode.mode(), RouteMode::global);
    EXPECT_EQ(settings.routeMode(), QStringLiteral("rule"));
    EXPECT_EQ(connects, (QList<std::pair<QString, bool>> { { QStringLiteral("Tokyo"), true } }));
}

TEST_F(ShellPageActionsTest, ATunnelModeChangeWhileDisconnectedIsOnlyStored)
{
    build();
    current = nodeNamed(QStringLiteral("Tokyo"));
    drive(clock(), actions->setTunnelMode(TunnelMode::proxyOnly));
    EXPECT_EQ(store->value(QStringLiteral("settings_tunnel_mode")), PreferenceValue(QStringLiteral("proxy_only")));
    EXPECT_TRUE(connects.isEmpty());
}

TEST_F(ShellPageActionsTest, RuleModeRefusedInTunShowsTheToastAndStoresNothing)
{
    store->seed(QStringLiteral("settings_tunnel_mode"), QStringLiteral("tun"));
    store->seed(QStringLiteral("settings_route_mode"), QStringLiteral("global"));
    build();
    tunRuleUnsupported = true;
    routeMode.load();
    status = ShellStatus::connected;
    current = nodeNamed(QStringLiteral("Tokyo"));
    store->writeLog.clear();
    actions->setRouteMode(RouteMode::rule);
    advance(0ms);
    EXPECT_EQ(toasts, (QList<std::pair<Kind, QString>> { { Kind::info, QStringLiteral("no TUN rules") } }));
    EXPECT_TRUE(store->writeLog.isEmpty()) << qPrintable(store->writeLog.join(u','));
    EXPECT_EQ(routeMode.mode(), RouteMode::global);
    EXPECT_TRUE(connects.isEmpty());
}

TEST_F(ShellPageActionsTest, ANewRouteModeIsShownStoredAndReconnectsWhileConnected)
{
    build();
    routeMode.load();
    store->writeLog.clear();
    actions->setRouteMode(RouteMode::rule); // already shown: nothing
    EXPECT_TRUE(store->writeLog.isEmpty());
    status = ShellStatus::connected;
    current = nodeNamed(QStringLiteral("Osaka"));
    actions->setRouteMode(RouteMode::global);
    advance(0ms);
    EXPECT_EQ(routeMode.mode(), RouteMode::global);
    EXPECT_EQ(store->value(QStringLiteral("settings_route_mode")), PreferenceValue(QStringLiteral("global")));
    EXPECT_EQ(connects, (QList<std::pair<QString, bool>> { { QStringLiteral("Osaka"), true } }));
}

TEST_F(ShellPageActionsTest, ApplyingPortsRestartsTheConnectionToTheSameNode)
{
    build();
    status = ShellStatus::connected;
    current = nodeNamed(QStringLiteral("Seoul"));
    Future<void> done = toFuture(actions->applyLocalProxyPorts());
    EXPECT_EQ(toasts.value(0), std::make_pair(Kind::info, QStringLiteral("Restarting connection to apply proxy ports...")));
    EXPECT_EQ(events,
        (QStringList { QStringLiteral("disconnect"), QStringLiteral("stop ticker"), QStringLiteral("disconnected: Disconnected") }));
    advance(199ms);
    EXPECT_TRUE(connects.isEmpty());
    advance(1ms);
    EXPECT_EQ(connects, (QList<std::pair<QString, bool>> { { QStringLiteral("Seoul"), false } }));
    EXPECT_TRUE(done.isReady());
    EXPECT_EQ(toasts.size(), 1);
}

TEST_F(ShellPageActionsTest, ApplyingPortsDoesNothingUnlessConnectedIdleAndWithANode)
{
    build();
    struct Case {
        ShellStatus status;
        bool busy;
        bool node;
    };
    for (const Case c : { Case { ShellStatus::disconnected, false, true }, Case { ShellStatus::connected, true, true },
             Case { ShellStatus::connected, false, false } }) {
        status = c.status;
        busy = c.busy;
        current = c.node ? std::optional<ServerNode>(nodeNamed(QStringLiteral("Seoul"))) : std::nullopt;
        drive(clock(), actions->applyLocalProxyPorts());
    }
    EXPECT_TRUE(toasts.isEmpty());
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(ShellPageActionsTest, AFailedPortRestartShowsTheErrorToast)
{
    build();
    status = ShellStatus::connected;
    current = nodeNamed(QStringLiteral("Seoul"));
    disconnectResult = Future<bool>::failed(std::make_exception_ptr(std::runtime_error("teardown refused")));
    drive(clock(), actions->applyLocalProxyPorts());
    ASSERT_EQ(toasts.size(), 2);
    EXPECT_EQ(toasts[1].first, Kind::error);
    EXPECT_TRUE(toasts[1].second.startsWith(QStringLiteral("Failed to apply proxy ports: "))) << qPrintable(toasts[1].second);
    EXPECT_TRUE(toasts[1].second.contains(QStringLiteral("teardown refused"))) << qPrintable(toasts[1].second);
    EXPECT_TRUE(connects.isEmpty());
}

TEST_F(ShellPageActionsTest, TheLanguageToastIsTheScreensSentenceForTheStoredCode)
{
    build();
    drive(clock(), actions->setLanguage(QStringLiteral("zh_TW")));
    EXPECT_EQ(settings.language(), std::optional<QString>(QStringLiteral("zh_TW")));
    EXPECT_EQ(toasts, (QList<std::pair<Kind, QString>> { { Kind::success, QStringLiteral("language is now zh_TW") } }));
}

TEST_F(ShellPageActionsTest, SettersStoreTheirValues)
{
    build();
    drive(clock(), actions->setKillSwitch(true));
    drive(clock(), actions->setAutoConnect(true));
    drive(clock(), actions->setNotifications(false));
    EXPECT_EQ(store->value(QStringLiteral("settings_kill_switch")), PreferenceValue(true));
    EXPECT_EQ(store->value(QStringLiteral("settings_auto_connect")), PreferenceValue(true));
    EXPECT_EQ(store->value(QStringLiteral("settings_notifications")), PreferenceValue(false));
    EXPECT_TRUE(toasts.isEmpty());
}

TEST_F(ShellPageActionsTest, DocumentsOpenTrimmedHttpsAddressesAndNoteTheRest)
{
    build();
    documents[int(ShellPageActions::Document::help)] = QStringLiteral("   ");
    documents[int(ShellPageActions::Document::terms)] = QStringLiteral(" https://docs.example.com/terms ");
    documents[int(ShellPageActions::Document::privacy)] = QStringLiteral("https://192.168.0.1/privacy");
    drive(clock(), actions->openDocument(ShellPageActions::Document::help));
    drive(clock(), actions->openDocument(ShellPageActions::Document::terms));
    drive(clock(), actions->openDocument(ShellPageActions::Document::privacy));
    EXPECT_FALSE(actions->openExternalUrl(QStringLiteral("http://docs.example.com/")));
    EXPECT_EQ(launched, QStringList { QStringLiteral("https://docs.example.com/terms") });
    EXPECT_EQ(console,
        (QStringList { QStringLiteral("[RootShellNew] help_url not configured by middleware"),
            QStringLiteral("[RootShellNew] Blocked local URL: https://192.168.0.1/privacy"),
            QStringLiteral("[RootShellNew] Blocked non-HTTPS URL: http://docs.example.com/") }));
    EXPECT_TRUE(toasts.isEmpty());
}

TEST_F(ShellPageActionsTest, LogoutResetsTheShellBeforeTheGateLogsOut)
{
    build();
    actions->logout();
    EXPECT_EQ(events, (QStringList { QStringLiteral("reset"), QStringLiteral("logout") }));
}

TEST_F(ShellPageActionsTest, FavouritesToggleAndTheSearchReachesTheNodeFilter)
{
    build();
    actions->toggleFavorite(QStringLiteral("Tokyo"));
    advance(0ms);
    EXPECT_TRUE(settings.isFavoriteNode(QStringLiteral("Tokyo")));
    actions->toggleFavorite(QStringLiteral("Tokyo"));
    advance(0ms);
    EXPECT_FALSE(settings.isFavoriteNode(QStringLiteral("Tokyo")));
    actions->setSearchQuery(QStringLiteral("tok"));
    EXPECT_EQ(filter, QStringLiteral("tok"));
}

} // namespace
