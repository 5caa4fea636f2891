/*
 * Pins the JSON form and the predicates of the entry network section, the text of a probe report,
 * and what a recorded lane code writes to its three sinks. The network tests take a valid section,
 * change a field or two, wrap it in a reply and ask the parsed result whether it is complete,
 * usable for a request and showable as a hint. Those are separate answers, not steps of one scale.
 * Each lane test makes its own LaneSinks, so noted codes do not carry over.
 */
#include "app/egress/entry_lanes_registry.h"
#include "app/egress/entry_network.h"
#include "app/egress/entry_probe_report.h"
#include "app/runtime/app_error.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

// The values are the request id, tunnelActive and recheck, in that order. section() carries the
// same id because isUsableFor() compares the two.
const EntryNetworkRequest kRequest { QStringLiteral("entry-abc-1"), false, true };

Json reply(Json network)
{
    return Json { { "ext", { { "network", std::move(network) } } } };
}

Json section()
{
    return Json { { "protocol", "entry-network@1" }, { "request_id", "entry-abc-1" }, { "policy_enabled", true },
        { "source_region", "non_mainland_cn" }, { "observation", "fresh" }, { "hint_key", "outside_cn" } };
}

TEST(EntryNetwork, TheRequestContextHasExactlyFourKeys)
{
    const Json j = kRequest.toJson();
    EXPECT_EQ(j, Json::parse(R"({"protocol":"entry-network@1","request_id":"entry-abc-1","tunnel_active":false,"recheck":true})"));
}

TEST(EntryNetwork, RequestIdsAreBase36AndCutTo64)
{
    // In base 36, 36 is "10" and 35 is "z", so the first argument stands before the second.
    EXPECT_EQ(entryRequestId(36, 35), QStringLiteral("entry-10-z"));
    const QString longId = entryRequestId(std::numeric_limits<qint64>::max(), std::numeric_limits<quint64>::max());
    EXPECT_LE(longId.size(), 64);
    EXPECT_TRUE(longId.startsWith(QStringLiteral("entry-")));
}

TEST(EntryNetwork, PredicatesFollowTheFieldsOfTheSection)
{
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool parsed, complete, usable, showable;
    };
    // An absent reason is fine, an empty one makes the section incomplete, and a filled one is
    // complete but blocks both use and showing. A bad request id stops use but not the hint; the
    // mainland region stops the hint but not use.
    const std::vector<Case> cases {
        { "as served", [](Json&) {}, true, true, true, true },
        { "empty reason", [](Json& s) { s["reason"] = ""; }, true, false, false, false },
        { "a reason", [](Json& s) { s["reason"] = "vpn_detected"; }, true, true, false, false },
        { "empty hint key", [](Json& s) { s["hint_key"] = ""; }, true, true, false, false },
        { "hint with a control character", [](Json& s) { s["hint_key"] = "a\tb"; }, true, false, false, false },
        { "mainland", [](Json& s) { s["source_region"] = "mainland_cn"; }, true, true, true, false },
        { "retained observation", [](Json& s) { s["observation"] = "retained"; }, true, true, false, false },
        { "policy as text", [](Json& s) { s["policy_enabled"] = "true"; }, true, false, false, false },
        { "policy off needs no hint",
            [](Json& s) {
                // With the policy off, a missing hint_key still leaves the section usable; with it
                // on, an empty key does not.
                s["policy_enabled"] = false;
                s.erase("hint_key");
            },
            true, true, true, false },
        { "request id of another request", [](Json& s) { s["request_id"] = "entry-other-9"; }, true, true, false, true },
        { "request id with a space", [](Json& s) { s["request_id"] = "entry abc"; }, true, false, false, true },
        { "other protocol", [](Json& s) { s["protocol"] = "entry-network@2"; }, false, false, false, false },
    };
    for (const Case& c : cases) {
        Json s = section();
        c.change(s);
        const std::optional<EntryNetworkReply> r = parseEntryNetworkReply(reply(s));
        ASSERT_EQ(r.has_value(), c.parsed) << c.name;
        if (!r)
            continue;
        EXPECT_EQ(r->isComplete(), c.complete) << c.name;
        EXPECT_EQ(r->isUsableFor(kRequest), c.usable) << c.name;
        EXPECT_EQ(r->hasShowableHint(), c.showable) << c.name;
    }
    // Id and section are those of the usable first row, so tunnelActive alone turns the answer.
    EntryNetworkRequest tunnelUp = kRequest;
    tunnelUp.tunnelActive = true;
    EXPECT_FALSE(parseEntryNetworkReply(reply(section()))->isUsableFor(tunnelUp)) << "the service sees the tunnel, not the network";
}

TEST(EntryNetwork, TheSectionMayComeInThePageHeader)
{
    // Here network sits under ext.page instead of directly under ext. An ext that is plain text
    // counts as no section, not as an error.
    const Json paged { { "ext", { { "page", { { "network", section() } } } } } };
    EXPECT_TRUE(hasEntryNetworkSection(paged));
    ASSERT_TRUE(parseEntryNetworkReply(paged));
    EXPECT_FALSE(hasEntryNetworkSection(Json { { "ext", "text" } }));
    EXPECT_EQ(parseEntryNetworkReply(paged)->toJson(), section());
}

TEST(EntryProbeReports, TheJsonFormWritesNullsAndLeavesOutAMissingDiagnostic)
{
    // The first nullopt becomes error_code and the second client_region. Comparing text means that
    // key order counts as well as the values.
    EntryProbeReport r { QStringLiteral("node.example:443"), QStringLiteral("pool-a"), QStringLiteral("10.0.0.1"), 443, true, 120,
        std::nullopt, false, 1767225600, std::nullopt };
    EXPECT_EQ(compactJsonText(r.toJson()),
        QStringLiteral("{\"host\":\"node.example:443\",\"pool_id\":\"pool-a\",\"addr\":\"10.0.0.1\",\"port\":443,\"success\":true,"
                       "\"rtt_ms\":120,\"error_code\":null,\"selected\":false,\"sampled_at\":1767225600,\"client_region\":null,"
                       "\"loss_ppm\":null}"));
}

// The callbacks capture this, so a LaneSinks must stay where it was built: a copy would go on
// writing to the old object's lists. The lists are declared before lanes so that they exist when
// it is constructed.
struct LaneSinks {
    QStringList logs, breadcrumbs, journal;
    EntryLanes lanes { { [this](const QString& l) { logs << l; }, [this](const QString& m) { breadcrumbs << m; },
        [this](const QString& c, const QString& m) {
            journal << c + QStringLiteral(": ") + m;
            return Future<void>::ready();
        } } };
};

TEST(EntryLanesRegistry, OneBreadcrumbPerCodeUntilCleared)
{
    LaneSinks s;
    // Two equal records give two log lines but one breadcrumb, as repeats are held back by code.
    s.lanes.record(QStringLiteral("lane_fail_dedicated"), QStringLiteral("pool-a"));
    s.lanes.record(QStringLiteral("lane_fail_dedicated"), QStringLiteral("pool-a"));
    EXPECT_EQ(s.logs, QStringList(2, QStringLiteral("[EntryLanes] lane_fail_dedicated pool=pool-a")));
    EXPECT_EQ(s.breadcrumbs, QStringList { QStringLiteral("lane_split:lane_fail_dedicated") });
    s.lanes.clearNotedCodes();
    s.lanes.record(QStringLiteral("lane_fail_dedicated"));
    EXPECT_EQ(s.breadcrumbs.size(), 2);
    EXPECT_EQ(s.logs.last(), QStringLiteral("[EntryLanes] lane_fail_dedicated pool=-"));
    EXPECT_TRUE(s.journal.isEmpty());
    // The third argument asks for the journal as well; the records above left it out, which is why
    // the journal was still empty.
    s.lanes.record(QStringLiteral("lanes_absent"), std::nullopt, true);
    EXPECT_EQ(s.journal, QStringList { QStringLiteral("entry-lanes: lanes_absent pool=-") });
}

TEST(EntryLanesRegistry, DetailsFollowTheCodeAndAddressesAreRedacted)
{
    LaneSinks s;
    s.lanes.record(
        QStringLiteral("lane_failback_probe"), QStringLiteral("pool-a"), false, Json { { "lanes", "dedicated,public" }, { "targets", 2 } });
    // The key must survive in the breadcrumb, but its raw value must not reach it.
    s.lanes.record(QStringLiteral("lane_swap_bypass_pending"), std::nullopt, false,
        Json { { "reason", "prepare_failed" }, { "address", "203.0.113.7" } });
    ASSERT_EQ(s.breadcrumbs.size(), 2);
    EXPECT_EQ(s.breadcrumbs[0], QStringLiteral("lane_split:lane_failback_probe lanes=dedicated,public targets=2"));
    EXPECT_FALSE(s.breadcrumbs[1].contains(QStringLiteral("203.0.113.7"))) << s.breadcrumbs[1].toStdString();
    EXPECT_TRUE(s.breadcrumbs[1].startsWith(QStringLiteral("lane_split:lane_swap_bypass_pending reason=prepare_failed address=")));
}

TEST(EntryLanesRegistry, ACodeOutsideTheVocabularyIsRefusedAndWritesNothing)
{
    LaneSinks s;
    // The refusal has to come before the first sink is touched, or a log line would remain after
    // the throw.
    EXPECT_THROW(s.lanes.record(QStringLiteral("lane_made_up")), ArgumentError);
    EXPECT_TRUE(s.logs.isEmpty());
    EXPECT_TRUE(s.breadcrumbs.isEmpty());
    EXPECT_TRUE(EntryLanes::isKnownCode(QStringLiteral("lane_failback_target_stale")));
}

} // namespace
