// The capability readers, the kept document and the status records' value semantics.

#include "tests/core/kiln_core_service_test_support.h"

#include "app/core/bundle_runtime_status.h"
#include "app/core/geo_capability_diff.h"
#include "app/core/outbound_chain_capability.h"
#include "app/core/routing_capability.h"

#include <gtest/gtest.h>

namespace {

std::optional<Json> withBlock(const char* key, Json block)
{
    Json doc = Json::object();
    doc[key] = std::move(block);
    return doc;
}

TEST(RoutingCapabilityTest, UnusableBlocksGiveAllFalse)
{
    const Json good = { { "schema_version", 1 }, { "ip_if_non_match_supported", true }, { "regex_supported", false },
        { "hot_reload_supported", true }, { "tun_rule_routing_supported", true } };
    const RoutingCapability c = RoutingCapability::parse(withBlock("routing", good));
    EXPECT_TRUE(c.ipIfNonMatchSupported);
    EXPECT_FALSE(c.regexSupported);
    EXPECT_TRUE(c.hotReloadSupported);
    EXPECT_TRUE(c.tunRuleRoutingSupported);
    EXPECT_FALSE(c.hotReloadFileSupported);

    auto with = [&good](const char* key, Json value) {
        Json copy = good;
        copy[key] = std::move(value);
        return withBlock("routing", copy);
    };
    EXPECT_EQ(RoutingCapability::parse(with("schema_version", 2)), RoutingCapability {});
    EXPECT_EQ(RoutingCapability::parse(with("schema_version", "1")), RoutingCapability {});
    EXPECT_EQ(RoutingCapability::parse(with("regex_supported", "true")), RoutingCapability {});
    EXPECT_FALSE(RoutingCapability::parse(with("hot_reload_supported", 1)).hotReloadSupported);
    EXPECT_EQ(RoutingCapability::parse(withBlock("routing", "x")), RoutingCapability {});
    EXPECT_EQ(RoutingCapability::parse(std::nullopt), RoutingCapability {});
}

TEST(OutboundChainCapabilityTest, UsableOnlyForAFailClosedTcpChain)
{
    const Json good = { { "schema_version", "1.0" }, { "supported", true }, { "config_field", "proxySettings.tag" }, { "max_hops", 2 },
        { "tcp", true }, { "udp", false }, { "fail_closed", true } };
    EXPECT_TRUE(OutboundChainCapability::parse(withBlock("outbound_chain", good)).chainingUsable());
    auto with = [&good](const char* key, Json value) {
        Json copy = good;
        copy[key] = std::move(value);
        return OutboundChainCapability::parse(withBlock("outbound_chain", copy));
    };
    EXPECT_EQ(with("schema_version", 1).schemaVersion, QStringLiteral("1"));
    EXPECT_FALSE(with("schema_version", 1).chainingUsable());
    EXPECT_EQ(with("max_hops", "3").maxHops, 3);
    EXPECT_EQ(with("max_hops", 2.9).maxHops, 2);
    EXPECT_EQ(with("max_hops", "many").maxHops, 0);
    EXPECT_FALSE(with("max_hops", 1).chainingUsable());
    EXPECT_FALSE(with("udp", true).chainingUsable());
    EXPECT_FALSE(with("fail_closed", false).chainingUsable());
    EXPECT_FALSE(with("config_field", "tag").chainingUsable());
    EXPECT_EQ(OutboundChainCapability::parse(std::nullopt), OutboundChainCapability {});
}

class CapabilitiesServiceTest : public KilnCoreServiceTest { };

TEST_F(CapabilitiesServiceTest, ListenersKeepOnlyValidEntriesInOrder)
{
    makeService();
    const Json valid = { { "tag", "b1" }, { "protocol", "socks" }, { "addr", "127.0.0.1" }, { "port", 21080 }, { "udp", false },
        { "security", "none" } };
    Json zero = valid;
    zero["port"] = 0;
    Json text = valid;
    text["port"] = "21081";
    core.script({ { "capabilities", { { "inbound_family", { { "active_listeners", Json::array({ zero, text, valid }) } } } } } });
    const QList<InboundListener> listeners = service->inboundListeners();
    ASSERT_EQ(listeners.size(), 1);
    EXPECT_EQ(listeners.first().tag, QStringLiteral("b1"));
    core.script({ { "capabilities", { { "inbound_family", "none" } } } });
    EXPECT_TRUE(service->inboundListeners().isEmpty());

    makeService(Core::absent);
    EXPECT_TRUE(service->inboundListeners().isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Failed to read inbound_family capabilities: ")));
}

TEST_F(CapabilitiesServiceTest, TheKeptDocumentServesOnlyCallersThatAllowIt)
{
    makeService();
    const std::optional<Json> fresh = service->kernelCapabilities(true);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Kernel capabilities: {")));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Runtime contract: source=desktop-capabilities contract=3 minClient=3")));
    EXPECT_EQ(ports.routing->geoChecks, 1);
    core.script({ { "capabilities_text", "[\"not an object\"]" } });
    EXPECT_FALSE(service->kernelCapabilities(false, false).has_value());
    EXPECT_EQ(service->kernelCapabilities(), fresh);
    EXPECT_FALSE(bindings->mixedInboundSupported());
    core.script(Json::object());
    EXPECT_TRUE(bindings->mixedInboundSupported());
}

TEST_F(CapabilitiesServiceTest, SubscriptionTextsFromEitherFormOfTheSlot)
{
    makeService(Core::absent);
    EXPECT_FALSE(service->h2Profiles().has_value());
    ports.session->slot.holdsAccountSubscription = true;
    ports.session->slot.h2Profile = QStringLiteral("  chrome-120 ");
    ports.session->slot.tlsClientHelloSpecs = QStringLiteral("  ");
    EXPECT_EQ(service->h2Profiles(), QStringLiteral("chrome-120"));
    EXPECT_FALSE(service->tlsClientHelloSpecs().has_value());

    ports.session->slot = {};
    ports.session->slot.reply
        = Json { { "h2Profiles", { { "p", 1 } } }, { "tls_clienthello_specs", " {} " }, { "tlsClientHelloSpecs", "ignored" } };
    EXPECT_EQ(service->h2Profiles(), QStringLiteral("{\"p\":1}"));
    EXPECT_FALSE(service->tlsClientHelloSpecs().has_value());
}

TEST(StatusRecordsTest, EqualityFollowsEveryFieldAndHashesFollowEquality)
{
    const Json persona = { { "persona_id", "p" }, { "schema_version", 1 }, { "sequence", 2.7 }, { "active_since_unix", 100 },
        { "persona_kind", "k" }, { "applies_to_outbound_tags", { "p0", 7, "p2" } } };
    FlowPersonaStatus a = FlowPersonaStatus::fromJson(persona);
    EXPECT_EQ(a.sequence, 2);
    EXPECT_EQ(a.appliesToOutboundTags, (QStringList { QStringLiteral("p0"), QStringLiteral("p2") }));
    FlowPersonaStatus later = a;
    later.activeSinceUnix = 101;
    EXPECT_NE(a, later);
    EXPECT_EQ(a.toString(), later.toString()); // activeSinceUnix is not in the text form
    EXPECT_EQ(a.toString(),
        QStringLiteral(
            "FlowPersonaStatus(personaId=p, schemaVersion=1, sequence=2, personaKind=k, priority=null, appliesToOutboundTags=[p0, p2])"));
    FlowPersonaStatus reordered = a;
    reordered.appliesToOutboundTags = { QStringLiteral("p2"), QStringLiteral("p0") };
    EXPECT_NE(a, reordered);

    ScenarioPolicyStatus absent = ScenarioPolicyStatus::fromJson({ { "policy_id", "s" } });
    ScenarioPolicyStatus empty = ScenarioPolicyStatus::fromJson({ { "policy_id", "s" }, { "fallback_kind", "" } });
    EXPECT_NE(absent, empty);
    EXPECT_TRUE(absent.toString().contains(QStringLiteral("fallbackKind=null")));

    const Json bundle = { { "running", true }, { "active_bundle_id", "b" },
        { "kill_switch_policy", { { "switch_id", "k" }, { "auto_clear_at", 5 } } }, { "flow_personas", { persona } },
        { "protocol_templates", { { { "template_id", "t" }, { "required_capabilities", { "x" } } } } } };
    const BundleRuntimeStatus s1 = BundleRuntimeStatus::fromJson(bundle);
    const BundleRuntimeStatus s2 = BundleRuntimeStatus::fromJson(bundle);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(s1.hash(), s2.hash());
    EXPECT_EQ(s1.lastActivationResult, QStringLiteral("None"));
    ASSERT_TRUE(s1.killSwitchPolicy.has_value());
    EXPECT_EQ(s1.killSwitchPolicy->autoClearAt, 5);
    BundleRuntimeStatus other = s1;
    other.killSwitchPolicy->sequence = 1;
    EXPECT_NE(s1, other);

    GeoCapabilityDiff g1 { true, true, 10, 3, { QStringLiteral("cn") }, { QStringLiteral("apple-cn"), QStringLiteral("google-cn") } };
    GeoCapabilityDiff g2 = g1;
    g2.missingCategories = { QStringLiteral("tld-cn"), QStringLiteral("category-games@cn") };
    EXPECT_EQ(g1.hash(), g2.hash());
    EXPECT_NE(g1, g2);
}

} // namespace
