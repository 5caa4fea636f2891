// The chain proxy dialog's logic over the real personal subscription store with an in-memory
// secure storage and a scripted download: the first load, refresh, import with its rollback,
// the rows and their reasons, choosing and disabling, and what a closed dialog leaves alone.
// Virtual time.

#include "app/egress/own_sources/user_subscription_service.h"
#include "app/presenters/chain_proxy_dialog_state.h"
#include "app/runtime/app_error.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_user_subscription_storage.h"
#include "tests/support/qt_printers.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const QString kTokyo = QStringLiteral("ss://aes-256-gcm:pw@a.example:8388#Tokyo");
const QString kMixed = QStringLiteral("ss://aes-256-gcm:pw@a.example:8388#Tokyo\n"
                                      "hysteria2://pw@h.example:443#Hy\n"
                                      "vless://id@q.example:443?type=quic#Quic\n"
                                      "umbrine://id@u.example:443?security=tls#Umb");
const QString kUrl = QStringLiteral("https://sub.example/clash?token=abc");
const QString kClash = QStringLiteral("proxies:\n  - {name: One, type: trojan, server: one.example, port: 443, password: p}\n");

Json usable()
{
    return Json { { "outbound_chain",
        { { "schema_version", "1.0" }, { "supported", true }, { "config_field", "proxySettings.tag" }, { "max_hops", 2 }, { "tcp", true },
            { "udp", false }, { "fail_closed", true } } } };
}

ChainProxyDialogState::Texts englishTexts()
{
    ChainProxyDialogState::Texts t;
    t.unsupportedCore = QStringLiteral("The current app does not support safe two-hop TCP chaining.");
    t.loadFailed = QStringLiteral("Personal nodes could not be loaded. Refresh or import again.");
    t.noNodesReturned = QStringLiteral("No personal nodes were returned.");
    t.refreshFailed = QStringLiteral("Unable to refresh personal nodes. Please retry.");
    t.invalidImport = QStringLiteral("Enter a valid HTTP(S) subscription URL or node share link.");
    t.importFailed = QStringLiteral("Import failed: the link is unreachable, invalid, or contains no supported nodes.");
    t.selectFailed = QStringLiteral("Unable to save chain-proxy settings. Please retry.");
    t.disableFailed = QStringLiteral("Unable to disable chain proxy. Please retry.");
    t.udpNodeReason = QStringLiteral("udp reason");
    t.unadvertisedReason = QStringLiteral("unadvertised reason");
    return t;
}

QString entryJson(const char* id, const QString& url, const Json& extra = Json::object())
{
    Json object { { "id", id }, { "url", url.toStdString() }, { "name", id }, { "addedAt", "2025-06-01T08:00:00.000" } };
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object[it.key()] = it.value();
    return compactJsonText(object);
}

class ChainProxyDialogStateTest : public ::testing::Test {
protected:
    ScopedVirtualClock time;
    FakeUserSubscriptionStorage storage { time.clock };
    QHash<QString, QString> bodies;
    QStringList downloads;
    UserSubscriptionService service { storage, &time.clock, [this](const QString& url) {
                                         downloads << url;
                                         if (!bodies.contains(url))
                                             return Future<TetherResponse>::failed(std::make_exception_ptr(
                                                 AppError(QStringLiteral("network"), QStringLiteral("connection refused"))));
                                         return Future<TetherResponse>::ready(TetherResponse { 200, bodies.value(url), {} });
                                     } };
    QStringList traced; // the scenarios errors were presented for

    std::unique_ptr<ChainProxyDialogState> open(const Json& capabilities = usable())
    {
        auto state = std::make_unique<ChainProxyDialogState>(
            service, OutboundChainCapability::parse(capabilities), englishTexts(),
            [this](const std::exception_ptr&, const QString& scenario, const QString& message) {
                traced << scenario;
                return message + QStringLiteral("\nTrace ID: T-") + QString::number(traced.size());
            },
            &time.clock);
        return state;
    }
    void run(const Future<void>& future) { ASSERT_TRUE(runUntilReady(time.clock, future, 10min, 1s)); }
    void store(const QStringList& entries, const char* chainSwitch = nullptr)
    {
        storage.put(QStringLiteral("user_subscriptions"), QLatin1Char('[') + entries.join(QLatin1Char(',')) + QLatin1Char(']'));
        if (chainSwitch)
            storage.put(QStringLiteral("chain_proxy_enabled"), QString::fromLatin1(chainSwitch));
    }
    QStringList names(const ChainProxyDialogState& state) const
    {
        QStringList out;
        for (const ChainProxyRow& row : state.rows())
            out << row.node.name();
        return out;
    }
};

} // namespace

TEST_F(ChainProxyDialogStateTest, ACoreThatCannotChainLoadsNothingButStillImports)
{
    store({ entryJson("a", kTokyo) });
    auto state = open(Json { { "outbound_chain", { { "schema_version", "1.0" }, { "supported", false } } } });
    EXPECT_TRUE(state->busy());
    run(state->start());
    EXPECT_FALSE(state->busy());
    EXPECT_EQ(state->errorText(), QStringLiteral("The current app does not support safe two-hop TCP chaining."));
    EXPECT_EQ(storage.readyCalls, 0);
    EXPECT_TRUE(state->rows().isEmpty());
    run(state->importText(QStringLiteral("  ") + kTokyo + QStringLiteral("  ")));
    EXPECT_FALSE(state->errorText().has_value());
    EXPECT_EQ(names(*state), QStringList { QStringLiteral("Tokyo") });
}

TEST_F(ChainProxyDialogStateTest, AfterARestartTheStoredSubscriptionsAreFetchedOnceBeforeTheList)
{
    bodies.insert(kUrl, kClash);
    store({ entryJson("a", kTokyo), entryJson("b", kUrl) });
    auto state = open();
    QSignalSpy changed(state.get(), &ChainProxyDialogState::stateChanged);
    run(state->start());
    EXPECT_EQ(downloads, QStringList { kUrl });
    EXPECT_EQ(names(*state), (QStringList { QStringLiteral("Tokyo"), QStringLiteral("One") }));
    EXPECT_FALSE(state->busy());
    EXPECT_FALSE(state->errorText().has_value());
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(state->rows().at(1).secondLine, QStringLiteral("b \u00B7 TROJAN"));
}

TEST_F(ChainProxyDialogStateTest, SubscriptionsWithoutNodesGiveTheLoadErrorWithItsTrace)
{
    store({ entryJson("b", kUrl) }); // the download fails
    auto state = open();
    run(state->start());
    EXPECT_EQ(state->errorText(), QStringLiteral("Personal nodes could not be loaded. Refresh or import again.\nTrace ID: T-1"));
    EXPECT_EQ(traced, QStringList { QStringLiteral("chain-proxy-load") });

    run(state->refresh());
    EXPECT_EQ(state->errorText(), QStringLiteral("No personal nodes were returned."));
    bodies.insert(kUrl, kClash);
    run(state->refresh());
    EXPECT_FALSE(state->errorText().has_value());
    EXPECT_EQ(names(*state), QStringList { QStringLiteral("One") });
}

TEST_F(ChainProxyDialogStateTest, RowsSayWhyANodeCannotBeAnExit)
{
    store({ entryJson("m", kMixed) });
    auto state = open();
    run(state->start());
    ASSERT_EQ(
        names(*state), (QStringList { QStringLiteral("Tokyo"), QStringLiteral("Hy"), QStringLiteral("Quic"), QStringLiteral("Umb") }));
    const QList<ChainProxyRow>& rows = state->rows();
    EXPECT_TRUE(rows.at(0).chainSafe);
    EXPECT_EQ(rows.at(0).secondLine, QStringLiteral("m \u00B7 SHADOWSOCKS"));
    EXPECT_FALSE(rows.at(1).chainSafe);
    EXPECT_EQ(rows.at(1).secondLine, QStringLiteral("udp reason"));
    EXPECT_EQ(rows.at(2).secondLine, QStringLiteral("udp reason"));
    EXPECT_FALSE(rows.at(3).chainSafe);
    EXPECT_EQ(rows.at(3).secondLine, QStringLiteral("unadvertised reason"));
    EXPECT_EQ(state->rowCount(), 4);
    EXPECT_EQ(state->data(state->index(1), ChainProxyDialogState::chainSafeRole).toBool(), false);

    // A row that cannot be an exit does nothing when tapped.
    QSignalSpy closed(state.get(), &ChainProxyDialogState::closeRequested);
    run(state->select(1));
    EXPECT_EQ(closed.count(), 0);
    EXPECT_FALSE(service.chainProxyEnabled());
}

TEST_F(ChainProxyDialogStateTest, ImportAcceptsLinksAndWebAddressesOnly)
{
    struct Case {
        const char* text;
        bool importable;
        const char* name;
    };
    const QList<Case> cases = {
        { "", false, "" },
        { "ftp://files.example/sub", false, "" },
        { "not a link", false, "" },
        { "http://sub.example/a", true, "sub.example" },
        { "https://sub.example:8443/b?x=1", true, "sub.example" },
        { "ss://aes-256-gcm:pw@a.example:8388#Tokyo", true, "Tokyo" },
        { "trojan://pw@b.example:443", true, "trojan" }, // the parser names it
        { "vless://bad link", true, "VLESS" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromLatin1(c.text);
        EXPECT_EQ(ChainProxyDialogState::isImportable(text), c.importable);
        if (c.importable) {
            EXPECT_EQ(ChainProxyDialogState::displayNameFor(text), QString::fromLatin1(c.name));
        }
    }

    auto state = open();
    run(state->start());
    run(state->importText(QStringLiteral("ftp://files.example/sub")));
    EXPECT_EQ(state->errorText(), QStringLiteral("Enter a valid HTTP(S) subscription URL or node share link."));
    EXPECT_TRUE(storage.writes.isEmpty());
    EXPECT_TRUE(downloads.isEmpty());
}

TEST_F(ChainProxyDialogStateTest, AnImportThatBringsNoNodesLeavesNoEntry)
{
    bodies.insert(kUrl, QString()); // an empty body
    auto state = open();
    run(state->start());
    for (const QString& text : { kUrl, QStringLiteral("vless://bad link") }) {
        SCOPED_TRACE(text.toStdString());
        QSignalSpy succeeded(state.get(), &ChainProxyDialogState::importSucceeded);
        run(state->importText(text));
        EXPECT_TRUE(state->errorText()->startsWith(
            QStringLiteral("Import failed: the link is unreachable, invalid, or contains no supported nodes.\nTrace ID: T-")));
        EXPECT_TRUE(service.subscriptions().isEmpty());
        EXPECT_EQ(succeeded.count(), 0);
        EXPECT_FALSE(state->importing());
    }
    EXPECT_EQ(traced.last(), QStringLiteral("chain-proxy-import"));
    EXPECT_TRUE(UserSubscriptionService::decodeList(storage.stored(QStringLiteral("user_subscriptions"))).isEmpty());
}

TEST_F(ChainProxyDialogStateTest, ImportingTheSameAddressTwiceKeepsOneEntry)
{
    bodies.insert(kUrl, kClash);
    auto state = open();
    run(state->start());
    QSignalSpy succeeded(state.get(), &ChainProxyDialogState::importSucceeded);
    run(state->importText(kUrl));
    time.clock.advance(1s);
    run(state->importText(kUrl));
    EXPECT_EQ(succeeded.count(), 2);
    ASSERT_EQ(service.subscriptions().size(), 1);
    const UserSubscription& entry = service.subscriptions().first();
    EXPECT_EQ(entry.name, QStringLiteral("sub.example"));
    EXPECT_EQ(entry.id, QStringLiteral("chain-") + QString::number(entry.addedAtMicros));
    EXPECT_EQ(downloads.size(), 2);
    EXPECT_FALSE(entry.hasChainExit()); // an import never chooses
    EXPECT_EQ(names(*state), QStringList { QStringLiteral("One") });
}

TEST_F(ChainProxyDialogStateTest, ChoosingClosesWithTrueAndDisableIsOfferedOnlyWithAnExit)
{
    store({ entryJson("a", kTokyo) }, "true");
    auto state = open();
    run(state->start());
    EXPECT_FALSE(state->disableOffered()); // on, but no exit chosen
    QSignalSpy closed(state.get(), &ChainProxyDialogState::closeRequested);
    run(state->select(0));
    ASSERT_EQ(closed.count(), 1);
    EXPECT_EQ(closed.at(0).at(0).toBool(), true);

    auto again = open();
    run(again->start());
    EXPECT_TRUE(again->rows().at(0).selected);
    EXPECT_TRUE(again->disableOffered());
    QSignalSpy closedAgain(again.get(), &ChainProxyDialogState::closeRequested);
    run(again->select(0)); // the selected row runs the choice again
    ASSERT_EQ(closedAgain.count(), 1);
    EXPECT_EQ(closedAgain.at(0).at(0).toBool(), true);

    auto third = open();
    run(third->start());
    QSignalSpy closedThird(third.get(), &ChainProxyDialogState::closeRequested);
    run(third->disable());
    ASSERT_EQ(closedThird.count(), 1);
    EXPECT_EQ(closedThird.at(0).at(0).toBool(), true);
    EXPECT_FALSE(service.chainProxyEnabled());
    EXPECT_FALSE(service.subscriptions().first().hasChainExit());
    third->cancel();
    EXPECT_EQ(closedThird.count(), 1); // once
}

TEST_F(ChainProxyDialogStateTest, FailuresOfChoosingAndDisablingStayInTheDialog)
{
    store({ entryJson("a", kTokyo) }, "false");
    auto state = open();
    run(state->start());
    storage.failWritesOf.insert(QStringLiteral("user_subscriptions"));
    QSignalSpy closed(state.get(), &ChainProxyDialogState::closeRequested);
    run(state->select(0));
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(state->errorText(), QStringLiteral("Unable to save chain-proxy settings. Please retry.\nTrace ID: T-1"));
    EXPECT_EQ(traced, QStringList { QStringLiteral("chain-proxy-select") });
    EXPECT_FALSE(state->rows().at(0).selected);

    storage.failWritesOf.insert(QStringLiteral("chain_proxy_enabled"));
    run(state->disable());
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(state->errorText(), QStringLiteral("Unable to disable chain proxy. Please retry.\nTrace ID: T-2"));

    state->cancel();
    ASSERT_EQ(closed.count(), 1);
    EXPECT_EQ(closed.at(0).at(0).toBool(), false);
}

TEST_F(ChainProxyDialogStateTest, AnUnverifiedStateShowsItsLineAndOffersDisable)
{
    storage.put(QStringLiteral("user_subscriptions"), QLatin1Char('[') + entryJson("a", kTokyo) + QLatin1Char(']'));
    storage.putUnreadable(QStringLiteral("chain_proxy_enabled"));
    auto state = open();
    run(state->start());
    EXPECT_TRUE(state->unverified());
    EXPECT_TRUE(state->disableOffered());
    run(state->select(0));
    EXPECT_FALSE(state->unverified());
    EXPECT_TRUE(service.chainExitActive());
}

TEST_F(ChainProxyDialogStateTest, AClosedDialogIsLeftAloneByTheLoadStillRunning)
{
    bodies.insert(kUrl, kClash);
    store({ entryJson("b", kUrl) });
    storage.readGate = Completer<void>();
    auto state = open();
    const Future<void> loading = state->start();
    state->close();
    storage.readGate->complete();
    run(loading);
    EXPECT_TRUE(state->busy()); // the end of the load was skipped
    EXPECT_EQ(downloads, QStringList { kUrl }); // the service's work still ran
    EXPECT_EQ(service.subscriptions().first().nodeCount, 1);
}
