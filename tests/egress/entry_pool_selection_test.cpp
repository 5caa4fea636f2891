/*
 * Drives an entry pool through selection, failure, probing and failback, using a stored record of
 * three entries and a clock that the tests move by hand. The fixture stores the record and
 * restores from it before a test body runs. resolve() maps the subscription node to the entry in
 * use, failConnect() reports that entry as failed, and failback() runs one probe pass against
 * results the test has prepared. These calls share the tracker of pool-a, so their order and the
 * clock steps between them decide the outcome. Tests read it from dialled addresses, queued
 * reports and log lines.
 */
#include "tests/egress/entry_pool_fixture.h"

namespace {

using namespace entry_pool_fixture;

// Pool "pool-a" serves node.example:443 with A (priority 20), B (10) and C (5); the policy
// fails back after 2 successes, without dwell unless one is given, with 1 s and 2 s backoff steps.
Json threeEntryBody(qint64 fetchedAt, int dwellMs = 0)
{
    // The entries are listed as 5, 20, 10 on purpose: picking A first then proves that priority
    // decides, not position. C has port 0, which stands for the port of the node itself, so it is
    // dialled on 443.
    return Json { { "version", "v1" },
        { "probe", { { "backoff_ms", { 1000, 2000 } }, { "failback_successes", 2 }, { "dwell_ms", dwellMs } } },
        { "pools",
            { { "pool-a",
                Json::array({ Json { { "addr", "10.0.0.3" }, { "port", 0 }, { "priority", 5 } },
                    Json { { "addr", "10.0.0.1" }, { "port", 8443 }, { "priority", 20 } },
                    Json { { "addr", "10.0.0.2" }, { "port", 9443 }, { "priority", 10 } } }) } } },
        { "hosts", { { "node.example:443", "pool-a" } } }, { "fetched_at", fetchedAt }, { "ext", { { "truncated", false } } },
        { "lanes_schema", 1 } };
}

// Host and port together must match the hosts key "node.example:443", otherwise the node belongs
// to no pool.
ServerNode subscriptionNode()
{
    return ServerNode(QStringLiteral("node.example"), QStringLiteral("Node"), 443, QStringLiteral("ss"), Json::object());
}

QString endpoint(const ServerNode& node)
{
    return node.server() + QLatin1Char(':') + QString::number(node.port());
}

class EntryPoolSelectionTest : public EntryPoolTest {
protected:
    EntryPoolSelectionTest()
        : EntryPoolSelectionTest(0)
    {
    }
    // The record has to be stored before restore(), and the dwell has to be chosen here because it
    // is part of that record. A derived fixture passes its own dwell instead of changing the
    // policy later.
    explicit EntryPoolSelectionTest(int dwellMs)
    {
        store(recordText(kScope42, threeEntryBody(kNowMs, dwellMs)));
        restore();
    }

    // Expects the future to be finished when it is returned, so a test can read the address
    // without waiting for it.
    ServerNode resolve(const ServerNode& node)
    {
        Future<ServerNode> done = pool->resolveNodeEndpoint(node);
        EXPECT_TRUE(done.isReady());
        return done.result();
    }

    // A connect through the node's current entry failed.
    std::optional<EntryCandidate> failConnect()
    {
        // Resolving first makes the report name the entry in use at this moment. Repeated calls
        // therefore walk down the pool: the first fails A, the second B, the third C.
        const ServerNode dialed = resolve(subscriptionNode());
        EntryFailureFacts facts;
        facts.attemptId = QStringLiteral("trace-1");
        facts.elapsedMs = 1200;
        facts.startClassification
            = EntryFailureClass { QStringLiteral("dial"), QStringLiteral("connection_refused"), QStringLiteral("path") };
        return pool->reportEntryFailure(
            subscriptionNode(), QStringLiteral("0.9.1"), dialed, QStringLiteral("connect_failed"), QStringLiteral("system_proxy"), facts);
    }

    // Runs a single pass and hands over the mapped node, not the subscription node, so the pool
    // has to be found through the origin kept in its options. The result holds EntryStays when
    // nothing moved and an EntryCandidate when the pool went back to a better entry.
    EntryFailbackResult failback()
    {
        Future<EntryFailbackResult> done = pool->probeFailback(resolve(subscriptionNode()));
        EXPECT_TRUE(done.isReady());
        return done.result();
    }
};

TEST_F(EntryPoolSelectionTest, ANodeDialsItsBestEntryAndKeepsItsOrigin)
{
    const ServerNode dialed = resolve(subscriptionNode());
    EXPECT_EQ(endpoint(dialed), QStringLiteral("10.0.0.1:8443"));
    EXPECT_EQ(dialed.options().value("entry_pool_origin_host", ""), "node.example");
    EXPECT_EQ(dialed.options().value("entry_pool_origin_port", 0), 443);
    EXPECT_EQ(
        logs.startingWith(QStringLiteral("[EntryPool] host=node.example pool=pool-a addr=10.0.0.1 priority=20 reason=primary")).size(), 1)
        << logs.dump().toStdString();
    // Resolving the already mapped node again finds the same pool through its origin.
    EXPECT_EQ(endpoint(resolve(dialed)), QStringLiteral("10.0.0.1:8443"));
}

TEST_F(EntryPoolSelectionTest, ANodeOfNoPoolIsDialledAsItIs)
{
    const ServerNode other(QStringLiteral("other.example"), QStringLiteral("Other"), 443, QStringLiteral("ss"), Json::object());
    EXPECT_EQ(endpoint(resolve(other)), QStringLiteral("other.example:443"));
    EXPECT_TRUE(logs.startingWith(QStringLiteral("[EntryPool] host=")).isEmpty());
}

TEST_F(EntryPoolSelectionTest, FailuresWalkDownThePoolAndAreQueuedForTheService)
{
    const std::vector<std::pair<const char*, const char*>> walk { { "10.0.0.1", "10.0.0.2:9443" }, { "10.0.0.2", "10.0.0.3:443" },
        { "10.0.0.3", "node.example:443" } };
    for (const auto& [failing, next] : walk) {
        const std::optional<EntryCandidate> failed = failConnect();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->addr, QString::fromLatin1(failing));
        EXPECT_EQ(endpoint(resolve(subscriptionNode())), QString::fromLatin1(next));
    }
    EXPECT_EQ(logs.startingWith(QStringLiteral("[EntryPool] entry failed pool=pool-a addr=10.0.0.3 next=dns-fallback")).size(), 1);
    EXPECT_EQ(
        logs.startingWith(QStringLiteral("[EntryPool] host=node.example pool=pool-a all members failed — keeping the subscription address"))
            .size(),
        1);
    // One report is queued for each failed connect, oldest first, so index 0 belongs to A and
    // index 2 to C.
    ASSERT_EQ(pool->probeReports().size(), 3);
    const Json first = pool->probeReports().first().toJson();
    EXPECT_EQ(first["host"], "node.example:443");
    EXPECT_EQ(first["pool_id"], "pool-a");
    EXPECT_EQ(first["addr"], "10.0.0.1");
    EXPECT_EQ(first["port"], 8443);
    EXPECT_EQ(first["success"], false);
    EXPECT_EQ(first["error_code"], "connect_failed");
    // The failed address was the one in use when it was reported, unlike a failback probe, which
    // reports false here.
    EXPECT_EQ(first["selected"], true);
    // The report counts in seconds while the clock runs in milliseconds, hence the division.
    EXPECT_EQ(first["sampled_at"], kNowMs / 1000);
    // The stage, reason and scope come from startClassification, the core version and mode from
    // the call's arguments, and the attempt id and elapsed time from the facts.
    EXPECT_EQ(first["diagnostic"],
        Json::parse(R"({"stage":"dial","reason":"connection_refused","scope":"path","client_version":"1.2.40","core_version":"0.9.1",
            "mode":"system_proxy","attempt_id":"trace-1","elapsed_ms":1200})"));
    EXPECT_EQ(pool->probeReports()[2].toJson()["port"], 443) << "a member of port 0 reports the origin port";
}

TEST_F(EntryPoolSelectionTest, ALocalFailureMovesNothingAndIsReportedAsConfiguration)
{
    const ServerNode dialed = resolve(subscriptionNode());
    EntryFailureFacts facts;
    // A probe that failed at the "build" stage with kind "config" says nothing about the remote
    // address, so no candidate comes back and A stays in use.
    facts.probe = EntryProbeOutcome { false, false, QStringLiteral("config"), std::nullopt, QStringLiteral("build") };
    EXPECT_FALSE(
        pool->reportEntryFailure(subscriptionNode(), std::nullopt, dialed, QStringLiteral("liveness_probe_failed"), std::nullopt, facts));
    // No facts are passed this time: the code "core_unexpected_stop" alone is enough to class the
    // failure as local, which shows as the stage "local_runtime" below.
    EXPECT_FALSE(pool->reportEntryFailure(subscriptionNode(), std::nullopt, dialed, QStringLiteral("core_unexpected_stop"), std::nullopt));
    EXPECT_EQ(endpoint(resolve(subscriptionNode())), QStringLiteral("10.0.0.1:8443"));
    ASSERT_EQ(pool->probeReports().size(), 2);
    // The two calls gave different error codes, yet both reports carry config_invalid, so the
    // class of the failure replaces the code that was passed in.
    for (const EntryProbeReport& r : pool->probeReports())
        EXPECT_EQ(r.errorCode, QStringLiteral("config_invalid"));
    EXPECT_EQ(pool->probeReports()[1].diagnostic->value("stage", ""), "local_runtime");
}

TEST_F(EntryPoolSelectionTest, ALostTunnelWithADefinitiveProbeMovesTheEntry)
{
    const ServerNode dialed = resolve(subscriptionNode());
    EntryFailureFacts facts;
    // The same error code left A in place in the previous test. Here the probe failed while
    // dialling and was not inconclusive, which is what allows the pool to move on to B.
    facts.probe = EntryProbeOutcome { false, false, QStringLiteral("node_unreachable"), std::nullopt, QStringLiteral("dial") };
    const auto failed
        = pool->reportEntryFailure(dialed, std::nullopt, dialed, QStringLiteral("liveness_probe_failed"), QStringLiteral("tun"), facts);
    ASSERT_TRUE(failed);
    EXPECT_EQ(endpoint(resolve(dialed)), QStringLiteral("10.0.0.2:9443")) << "the dialled node maps through its origin";
    // Without a startClassification, the reason in the report is taken from the kind of the probe
    // outcome.
    EXPECT_EQ(pool->probeReports()[0].diagnostic->value("reason", ""), "node_unreachable");
}

TEST_F(EntryPoolSelectionTest, FailsBackToThePreferredEntryOnceItAnswersAgain)
{
    failConnect(); // A failed, B in use
    // The outcome lists success, inconclusive, error kind, round trip in ms and stage, in that
    // order. The 35 comes back as rtt_ms in the last report.
    probes.results.insert(QStringLiteral("10.0.0.1:8443"), EntryProbeOutcome { true, false, std::nullopt, 35, std::nullopt });
    EXPECT_TRUE(std::holds_alternative<EntryStays>(failback())) << "not due before the first backoff step";
    EXPECT_TRUE(probes.probed.isEmpty());
    // Times count from the switch to B. The first pass is due at 1 s and records one success; the
    // next backoff step is 2 s, so the following pass is due at 3 s. The call at 2 s does nothing,
    // and the one at 3 s brings the second success and, with a dwell of 0, the failback.
    advance(1000ms);
    EXPECT_TRUE(std::holds_alternative<EntryStays>(failback())) << "one success of two";
    EXPECT_EQ(probes.probed, QStringList { QStringLiteral("10.0.0.1:8443") });
    advance(1000ms);
    EXPECT_TRUE(std::holds_alternative<EntryStays>(failback())) << "the next pass waits one more step (2 s)";
    advance(1000ms);
    const EntryFailbackResult back = failback();
    ASSERT_TRUE(std::holds_alternative<EntryCandidate>(back));
    EXPECT_EQ(std::get<EntryCandidate>(back).addr, QStringLiteral("10.0.0.1"));
    EXPECT_EQ(endpoint(resolve(subscriptionNode())), QStringLiteral("10.0.0.1:8443"));
    EXPECT_EQ(logs.startingWith(QStringLiteral("[EntryPool] failback pool=pool-a addr=10.0.0.1 priority=20")).size(), 1);
    // The last report is the probe of A made while B was still in use, so selected is false
    // although the pool then moved to A.
    const Json probe = pool->probeReports().last().toJson();
    EXPECT_EQ(probe["success"], true);
    EXPECT_EQ(probe["selected"], false);
    EXPECT_EQ(probe["rtt_ms"], 35);
}

// The same pool with a 5 s dwell after each switch of entry.
class EntryPoolDwellTest : public EntryPoolSelectionTest {
protected:
    EntryPoolDwellTest()
        : EntryPoolSelectionTest(5000)
    {
    }
};

TEST_F(EntryPoolDwellTest, ARecoveredEntryIsNotFailedBackBeforeTheDwellSinceTheSwitch)
{
    failConnect(); // A failed, B in use from now on
    EXPECT_EQ(endpoint(resolve(subscriptionNode())), QStringLiteral("10.0.0.2:9443"));
    probes.results.insert(QStringLiteral("10.0.0.1:8443"), EntryProbeOutcome { true, false, std::nullopt, 35, std::nullopt });
    // Passes fall due 1 s and 3 s after the switch. The list has no third step, so the last one, 2
    // s, is used again and the third pass is due at 5 s, exactly when the dwell ends.
    advance(1000ms);
    EXPECT_TRUE(std::holds_alternative<EntryStays>(failback())) << "one success of two";
    advance(2000ms);
    EXPECT_TRUE(std::holds_alternative<EntryStays>(failback())) << "two successes 3 s after the switch: the dwell holds";
    // Only A was probed, once per pass: C has a lower priority than B and is no failback target.
    EXPECT_EQ(probes.probed.size(), 2);
    EXPECT_EQ(endpoint(resolve(subscriptionNode())), QStringLiteral("10.0.0.2:9443")) << "the connect still dials B";
    advance(2000ms); // the next pass is due 5 s after the switch
    const EntryFailbackResult back = failback();
    ASSERT_TRUE(std::holds_alternative<EntryCandidate>(back));
    EXPECT_EQ(std::get<EntryCandidate>(back).addr, QStringLiteral("10.0.0.1"));
    EXPECT_EQ(endpoint(resolve(subscriptionNode())), QStringLiteral("10.0.0.1:8443"));
}

TEST_F(EntryPoolSelectionTest, ProbeResultsAreSortedIntoMarksSkipsAndInconclusive)
{
    failConnect();
    failConnect(); // C in use: A and B are failback candidates
    // `reported` tells whether the probe of B must queue a report, and `marked` whether it must
    // leave B in the failed set.
    struct Case {
        const char* name;
        EntryProbeOutcome result;
        bool reported;
        bool marked;
    };
    // Only the dial failure counts against the address. The others are inconclusive, come from a
    // local stage or kind, or name a stage that is not accepted, and must leave neither a mark nor
    // a report.
    const std::vector<Case> cases {
        { "dial failure", { false, false, QStringLiteral("node_unreachable"), std::nullopt, QStringLiteral("dial") }, true, true },
        { "stage outside the list", { false, false, QStringLiteral("node_unreachable"), std::nullopt, QStringLiteral("http") }, false,
            false },
        { "inconclusive", { false, true, QStringLiteral("probe_inconclusive"), std::nullopt, std::nullopt }, false, false },
        { "build stage", { false, false, QStringLiteral("x"), std::nullopt, QStringLiteral("build") }, false, false },
        { "config kind", { false, false, QStringLiteral("config"), std::nullopt, std::nullopt }, false, false },
    };
    for (const Case& c : cases) {
        // Makes a pass due at once. Without it the second case would still be waiting for the
        // backoff of the first, and failback() would probe nothing.
        pool->mutableState().resetAll(clock().wallNowMs());
        const int before = pool->probeReports().size();
        // B was marked failed by the connect; its mark tells whether the probe left one.
        probes.results.insert(QStringLiteral("10.0.0.2:9443"), c.result);
        // Starts the round with B unmarked, so a mark found after failback() comes from this probe
        // and not from the connect or the previous case.
        pool->mutableState().recordProbeSuccess(
            QStringLiteral("pool-a"), EntryCandidate { QStringLiteral("10.0.0.2"), 9443, 10, false }, clock().wallNowMs(), false);
        failback();
        // Marks are stored under address and port joined by "|", not by the ":" used for dialling.
        const bool marked = pool->state().tracker(QStringLiteral("pool-a"))->failed.contains(QStringLiteral("10.0.0.2|9443"));
        EXPECT_EQ(marked, c.marked) << c.name;
        int reportsOfB = 0;
        // Looks only at reports added in this round and only at B, since A is a failback candidate
        // as well and can add reports of its own.
        for (int i = before; i < pool->probeReports().size(); ++i)
            reportsOfB += pool->probeReports()[i].addr == QLatin1String("10.0.0.2");
        EXPECT_EQ(reportsOfB > 0, c.reported) << c.name;
    }
}

TEST_F(EntryPoolSelectionTest, AnAddressInUseForTenMinutesIsReportedEngagedOnce)
{
    const ServerNode dialed = resolve(subscriptionNode());
    // The first note starts the period. At 9 minutes nothing is reported, at 10 minutes one report
    // is queued, and the note at 20 minutes adds no second one.
    pool->noteEngaged(subscriptionNode(), dialed);
    advance(std::chrono::minutes(9));
    pool->noteEngaged(subscriptionNode(), dialed);
    EXPECT_TRUE(pool->probeReports().isEmpty());
    advance(std::chrono::minutes(1));
    pool->noteEngaged(subscriptionNode(), dialed);
    advance(std::chrono::minutes(10));
    pool->noteEngaged(subscriptionNode(), dialed);
    ASSERT_EQ(pool->probeReports().size(), 1);
    EXPECT_EQ(pool->probeReports()[0].toJson()["success"], true);
    EXPECT_EQ(pool->probeReports()[0].toJson()["error_code"], nullptr);
    EXPECT_EQ(logs.startingWith(QStringLiteral("[EntryPool] engaged pool=pool-a addr=10.0.0.1 after 10 min")).size(), 1);
}

TEST_F(EntryPoolSelectionTest, TheLatencyResolverChangesNoTracker)
{
    failConnect(); // B in use
    const ServerNode mapped = resolve(subscriptionNode());
    // Taken as a copy, because a reference would follow the live tracker and the comparison below
    // could never fail.
    const EntryFailureTracker before = *pool->state().tracker(QStringLiteral("pool-a"));
    Future<ServerNode> latency = pool->resolveLatencyEndpoint(mapped);
    ASSERT_TRUE(latency.isReady());
    EXPECT_EQ(endpoint(latency.result()), QStringLiteral("10.0.0.2:9443"));
    const EntryFailureTracker& after = *pool->state().tracker(QStringLiteral("pool-a"));
    EXPECT_EQ(after.current, before.current);
    EXPECT_EQ(after.failed, before.failed);
    // This host is in pool-a, but the latency resolver maps only nodes that already carry an
    // origin, so the subscription address is kept.
    Future<ServerNode> plain = pool->resolveLatencyEndpoint(subscriptionNode());
    EXPECT_EQ(endpoint(plain.result()), QStringLiteral("node.example:443")) << "a node without an origin is left alone";
}

TEST_F(EntryPoolSelectionTest, The65thQueuedReportPushesOutTheOldest)
{
    // Queues "0" to "64". The queue holds 64, so the last one drops "0" and "1" becomes the
    // oldest.
    for (int i = 0; i < 65; ++i)
        pool->addProbeReport(failedSample(QString::number(i)));
    ASSERT_EQ(pool->probeReports().size(), 64);
    EXPECT_EQ(pool->probeReports().first().addr, QStringLiteral("1"));
}

} // namespace
