#pragma once

// A user's rule sets over a fake service while connecting through the development core: the
// routing port over the real RoutingRules and RuleSubscriptions, a loopback server handing out
// the content blobs the fake service published, and a tunnel that connects in rule mode.

#include "app/connection/disconnect_sequence.h"
#include "app/routing/routing_core_port.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rules/geo_capability.h"
#include "app/routing/rules/routing_rules.h"
#include "app/routing/rules/rule_blob_fetcher.h"
#include "tests/connection/devcore/connect_devcore_fixture.h"
#include "tests/support/fake_geo_core_access.h"
#include "tests/support/fake_routing_rules_api.h"
#include "tests/support/fake_rule_account_context.h"
#include "tests/support/fake_rule_blob_access.h"
#include "tests/support/fake_rule_set_api.h"
#include "tests/transport/scripted_http_server.h"

#include <QTemporaryDir>

class RuleSetsThroughDevcore : public ConnectThroughDevcore {
protected:
    void SetUp() override
    {
        access.origin = blobServer.origin();
        blobServer.setHandler([this](QTcpSocket* socket, const ReceivedRequest& request) {
            const QString digest = QString::fromLatin1(request.target).section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0);
            socket->write(api.blobs.contains(digest) ? ScriptedHttpServer::reply(200, api.blobs.value(digest))
                                                     : ScriptedHttpServer::reply(404, "missing"));
        });
        rulesApi.token.reset(); // no airport pack: only the user's rule set routes
        routingPort = std::make_shared<RoutingCorePort>(RoutingCorePort::Neighbours { [this]() -> RoutingRules& { return rules; },
            [this]() -> RuleSubscriptions& { return subscriptions; }, [](const Json&) {}, &buildCoreRoutingForCore });
        ConnectThroughDevcore::SetUp();
    }

    static RuleEntry rule(const char* host, RuleEntryAction action) { return RuleEntry(QString::fromUtf8(host), action); }

    // The tunnel over the real connect sequence; the rule sets are made ready before each connect.
    struct TunnelUnderTest {
        explicit TunnelUnderTest(RuleSetsThroughDevcore& t)
            : seq(t.sequence())
            , down(*t.service)
            , tunnel({ t.service.get(), &seq, &down, [&t] { return t.subscriptions.ensureMetadataForConnect(); }, {}, &t.lifecycle })
        {
        }
        ConnectSequence seq;
        DisconnectSequence down;
        Tunnel tunnel;
    };

    // Connects in rule mode, proxy only, through a shadowsocks node; null when that failed.
    std::unique_ptr<TunnelUnderTest> connectInRuleMode()
    {
        EXPECT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
        auto t = std::make_unique<TunnelUnderTest>(*this);
        Future<NodeSwitchResult> up = t->tunnel.connectNode(shadowsocksNode(ss), std::nullopt, true, RouteMode::rule);
        EXPECT_TRUE(waitUntilReady(up, 40000));
        if (!up.isReady() || up.hasError() || !up.result().ok) {
            ADD_FAILURE() << "no connection: " << service->lastError().value_or(QStringLiteral("(no error)")).toStdString();
            return nullptr;
        }
        return t;
    }

    void disconnect(TunnelUnderTest& t)
    {
        Future<bool> stopped = t.tunnel.disconnect();
        ASSERT_TRUE(waitUntilReady(stopped, 15000));
        EXPECT_FALSE(service->connected());
    }

    std::optional<ChildProcess> ss;

    FakeRuleAccountContext account;
    FakeRuleSetApi api;
    std::shared_ptr<FakePreferencesStore> ruleStore = std::make_shared<FakePreferencesStore>();
    FakeRuleBlobAccess access;
    ScriptedHttpServer blobServer;
    RuleBlobFetcher fetcher { access, Clock::instance() };
    QTemporaryDir ruleDir;
    FakeRoutingRulesApi rulesApi;
    FakeGeoCoreAccess geoCore;
    GeoCapability geo { geoCore, [] { return std::optional<QByteArray>(); } };
    RoutingRules rules { account, rulesApi, fetcher, geo, [this] { return ruleDir.path(); } };
    RuleSubscriptions subscriptions { RuleSubscriptions::Neighbours {
        account, api, fakePreferencesSource(ruleStore), fetcher, [this] { return ruleDir.path(); } } };
};
