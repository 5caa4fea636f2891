/*
 * Drives refreshes, network rechecks and connect preflights of an entry pool and checks which
 * answers are installed, dropped or cached. A test usually holds the "entry.pool" query, starts
 * one or more calls, then releases the answers oldest first, so it decides what changes while a
 * query is out. Worker jobs can be held in the same way, and timeouts are reached by advancing
 * time. The recurring rule is that an answer counts only if the network, the tunnel state and the
 * recheck it belongs to are still current when it arrives.
 */
#include "tests/egress/entry_pool_fixture.h"

namespace {

using namespace entry_pool_fixture;

// Offers both the pool query and the probe mutation. The probe report test later swaps in a
// selection without the mutation to see the reports discarded.
Json singleSelection()
{
    return Json { { "decision", "use_v3" }, { "authenticated_read_actions", { "entry.pool" } },
        { "identity_mutations",
            Json::array({ Json { { "action", "entry.probe" }, { "path", "/api/v3/client/query" }, { "requires_session", true },
                { "durable", false }, { "max_response_bytes", 65536 } } }) } };
}

// One pool and one host, which is what the "pools=1 hosts=1" log line counts. It has no lanes, so
// parsing it reports "lanes_absent".
Json document(const char* version)
{
    return Json { { "version", version }, { "probe", { { "backoff_ms", { 1000 } }, { "failback_successes", 1 }, { "dwell_ms", 0 } } },
        { "pools", { { "pool-a", Json::array({ Json { { "addr", "10.0.0.1" }, { "port", 443 }, { "priority", 1 } } }) } } },
        { "hosts", { { "node.example", "pool-a" } } } };
}

// The network section answering the request of the call's parameters.
Json withNetwork(Json doc, const Json& params, Json fields)
{
    Json section = std::move(fields);
    section["protocol"] = "entry-network@1";
    // The id is copied from the call being answered, so with two rechecks out each answer has to
    // be built from its own call's parameters.
    section["request_id"] = params["network_context"]["request_id"];
    doc["ext"]["network"] = std::move(section);
    return doc;
}

// Carries no hint key, so a recheck answered with it ends a hint that is showing.
Json suitable()
{
    return Json { { "policy_enabled", false }, { "source_region", "mainland_cn" }, { "observation", "fresh" } };
}

Json outsideWithHint(const char* key)
{
    return Json { { "policy_enabled", true }, { "source_region", "non_mainland_cn" }, { "observation", "fresh" }, { "hint_key", key } };
}

class EntryPoolRefreshTest : public EntryPoolTest {
protected:
    EntryPoolRefreshTest()
    {
        selection = singleSelection();
        // Starts with the tunnel down, because a tunnel that comes up during a refresh makes its
        // result be dropped.
        pool->setTunnelActive(false);
        restore();
    }
    // Answers the oldest held query with the document, the network section built for it.
    void answer(Json doc, std::optional<Json> network = std::nullopt)
    {
        // A failed assertion here leaves only this helper, not the calling test, which then
        // carries on without an answer.
        ASSERT_FALSE(queries.pending.empty());
        // The calls list keeps answered queries too, so the oldest held one is found by counting
        // back from the end: with 5 calls and 2 pending it is index 3. This holds only while the
        // pending queries are the latest calls.
        const Json params = queries.calls[queries.calls.size() - queries.pending.size()].params;
        queries.release(network ? withNetwork(std::move(doc), params, *network) : std::move(doc));
    }
};

TEST_F(EntryPoolRefreshTest, ASecondForegroundRecheckJoinsTheRunningRefresh)
{
    // Holding the query keeps the first refresh running when the second call arrives; an immediate
    // answer would leave nothing to join.
    queries.held.insert(QStringLiteral("entry.pool"));
    Future<bool> first = pool->recheck(QStringLiteral("foreground"));
    Future<bool> second = pool->recheck(QStringLiteral("timer"));
    EXPECT_EQ(queries.count("entry.pool"), 1);
    answer(document("v1"));
    ASSERT_TRUE(first.isReady() && second.isReady());
    EXPECT_TRUE(first.result());
    EXPECT_TRUE(second.result()) << "the joiner gets the first one's answer";
    EXPECT_EQ(queries.count("entry.pool"), 1);
    EXPECT_EQ(pool->snapshot()->version, QStringLiteral("v1"));
    // The log names the reason of the refresh that ran, "foreground", and not the joiner's
    // "timer".
    EXPECT_EQ(
        logs.startingWith(QStringLiteral("[EntryPool] candidate set updated reason=foreground pools=1 hosts=1 truncated=false")).size(), 1);
}

TEST_F(EntryPoolRefreshTest, ASubscriptionRecheckAsksAgainAfterTheRunningOne)
{
    queries.held.insert(QStringLiteral("entry.pool"));
    Future<bool> first = pool->recheck(QStringLiteral("foreground"));
    Future<bool> subscription = pool->recheck(QStringLiteral("subscription"));
    // Answering the first query also starts the second one, which is why the count is two below
    // while the subscription future is still open.
    answer(document("v1"));
    EXPECT_TRUE(first.isReady());
    EXPECT_FALSE(subscription.isReady());
    ASSERT_EQ(queries.count("entry.pool"), 2);
    // The set "v1" has just arrived, yet its version is not sent.
    EXPECT_EQ(queries.calls[1].params["known_version"], "") << "a subscription change forces the full set";
    answer(document("v2"));
    ASSERT_TRUE(subscription.isReady());
    EXPECT_TRUE(subscription.result());
}

TEST_F(EntryPoolRefreshTest, ResultsOfAnOlderNetworkOrTunnelStateAreDropped)
{
    queries.held.insert(QStringLiteral("entry.pool"));
    Future<bool> before = pool->recheck(QStringLiteral("foreground"));
    // Makes the running refresh stale without ending its query, so the next recheck has to send
    // its own.
    pool->onNetworkChanged();
    Future<bool> after = pool->recheck(QStringLiteral("foreground"));
    EXPECT_EQ(queries.count("entry.pool"), 2) << "a refresh of the old network is not joined";
    answer(document("old"));
    // A dropped refresh still completes, with false, so its caller is not left waiting.
    EXPECT_FALSE(before.result());
    EXPECT_FALSE(pool->snapshot()) << "the old network's set is dropped";

    // The second query belongs to the current network, so only the tunnel change can be the reason
    // its answer is dropped.
    pool->setTunnelActive(true);
    answer(document("new"));
    EXPECT_FALSE(after.result());
    EXPECT_FALSE(pool->snapshot()) << "the tunnel came up meanwhile";
}

TEST_F(EntryPoolRefreshTest, RecheckOutcomesFollowTheNetworkSection)
{
    struct Case {
        const char* name;
        // Replies are built from the call's parameters because the section must echo a request id
        // that exists only once the call is made.
        std::function<Json(const Json& params)> reply;
        EntryNetworkRecheckStatus status;
        std::optional<QString> reason;
    };
    // The order matters, since all cases share one pool: the first answer counts as updated, and
    // the same answer again is then still suitable.
    const std::vector<Case> cases {
        { "suitable", [](const Json& p) { return withNetwork(document("v1"), p, suitable()); }, EntryNetworkRecheckStatus::updated,
            std::nullopt },
        { "again the same", [](const Json& p) { return withNetwork(document("v1"), p, suitable()); },
            EntryNetworkRecheckStatus::stillSuitable, std::nullopt },
        { "no section", [](const Json&) { return document("v1"); }, EntryNetworkRecheckStatus::unsupported, QStringLiteral("unsupported") },
        { "incomplete section",
            [](const Json& p) {
                Json n = suitable();
                n["reason"] = "";
                return withNetwork(document("v1"), p, n);
            },
            EntryNetworkRecheckStatus::failed, QStringLiteral("observation_failed") },
        { "retained",
            [](const Json& p) {
                Json n = suitable();
                // All other fields match the suitable answer, so an observation that is not fresh
                // is enough to fail the recheck.
                n["observation"] = "retained";
                return withNetwork(document("v1"), p, n);
            },
            EntryNetworkRecheckStatus::failed, QStringLiteral("observation_failed") },
        { "own tunnel",
            [](const Json& p) {
                Json n = suitable();
                // This reason is passed on to the caller as it is, whereas the two cases above end
                // in the general "observation_failed".
                n["reason"] = "own_tunnel";
                return withNetwork(document("v1"), p, n);
            },
            EntryNetworkRecheckStatus::failed, QStringLiteral("own_tunnel") },
    };
    queries.held.insert(QStringLiteral("entry.pool"));
    for (const Case& c : cases) {
        Future<EntryNetworkRecheckResult> done = pool->networkRecheck(true);
        EXPECT_TRUE(pool->busy()) << c.name;
        // Only one query is out at this point, so the last call is the one being answered.
        queries.release(c.reply(queries.calls.last().params));
        ASSERT_TRUE(done.isReady()) << c.name;
        EXPECT_EQ(done.result().status, c.status) << c.name;
        EXPECT_EQ(done.result().reason, c.reason) << c.name;
        EXPECT_FALSE(pool->busy()) << c.name;
        // The outcome stays readable after the recheck ends, for failures as well.
        ASSERT_TRUE(pool->outcome()) << c.name;
        EXPECT_EQ(pool->outcome()->status, c.status) << c.name;
    }
    EXPECT_EQ(queries.calls.last().params["network_context"]["recheck"], true);
}

TEST_F(EntryPoolRefreshTest, AManualRecheckSupersedesAPreflightOneAndAPreflightJoinsAManualOne)
{
    queries.held.insert(QStringLiteral("entry.pool"));
    Future<EntryNetworkRecheckResult> preflight = pool->networkRecheck(false);
    // Unlike a preflight, a manual recheck does not join what is running. It sends a second query,
    // and the earlier recheck is no longer the current one.
    Future<EntryNetworkRecheckResult> manual = pool->networkRecheck(true);
    EXPECT_EQ(queries.count("entry.pool"), 2);
    Future<EntryNetworkRecheckResult> joiner = pool->networkRecheck(false);
    EXPECT_EQ(queries.count("entry.pool"), 2) << "a preflight joins the manual recheck";
    answer(document("v1"), suitable());
    ASSERT_TRUE(preflight.isReady());
    // The released answer was a suitable one, so the preflight fails only because the manual
    // recheck took its place.
    EXPECT_EQ(preflight.result().reason, QStringLiteral("superseded"));
    // The pending query is now the manual one, and its answer completes both the manual recheck
    // and the preflight that joined it.
    answer(document("v1"), suitable());
    ASSERT_TRUE(manual.isReady() && joiner.isReady());
    EXPECT_EQ(manual.result().status, EntryNetworkRecheckStatus::updated);
    EXPECT_EQ(joiner.result().status, EntryNetworkRecheckStatus::updated);
}

TEST_F(EntryPoolRefreshTest, ARecheckOverFifteenSecondsFailsAndItsLateReplyIsDropped)
{
    queries.held.insert(QStringLiteral("entry.pool"));
    Future<EntryNetworkRecheckResult> done = pool->networkRecheck(true);
    // Stops one millisecond short of the limit: 14,999 ms leaves the recheck open and the next
    // millisecond, 15,000 in all, ends it.
    advance(14999ms);
    EXPECT_FALSE(done.isReady());
    advance(1ms);
    ASSERT_TRUE(done.isReady());
    EXPECT_EQ(done.result().status, EntryNetworkRecheckStatus::failed);
    EXPECT_EQ(done.result().reason, QStringLiteral("observation_failed"));
    EXPECT_FALSE(pool->busy());
    // The timeout ended the recheck but the query is still held, so its answer can arrive
    // afterwards and must not install a set.
    answer(document("late"), suitable());
    EXPECT_FALSE(pool->snapshot());
}

TEST_F(EntryPoolRefreshTest, ThePreflightGivesUpAfterThreeSecondsButNeverStopsAManualRecheck)
{
    queries.held.insert(QStringLiteral("entry.pool"));
    Future<bool> preflight = pool->connectPreflight(false);
    advance(3000ms);
    ASSERT_TRUE(preflight.isReady());
    EXPECT_FALSE(preflight.result());
    EXPECT_FALSE(pool->recheckInFlight()) << "the preflight's own recheck is abandoned";
    EXPECT_EQ(logs.startingWith(QStringLiteral("[EntryPool] connect preflight ignored: ")).size(), 1);
    // Besides checking that the late answer is dropped, this empties the queue. Otherwise the next
    // answer would go to the abandoned query instead of the manual one.
    answer(document("late"), suitable());
    EXPECT_FALSE(pool->snapshot());

    Future<EntryNetworkRecheckResult> manual = pool->networkRecheck(true);
    // Joins the manual recheck and gives up on its own after three seconds. The manual one is then
    // still within its fifteen and has to run on.
    Future<bool> second = pool->connectPreflight(false);
    advance(3000ms);
    EXPECT_FALSE(second.result());
    EXPECT_TRUE(pool->recheckInFlight());
    EXPECT_TRUE(pool->busy());
    answer(document("v1"), suitable());
    EXPECT_EQ(manual.result().status, EntryNetworkRecheckStatus::updated);

    Future<bool> active = pool->connectPreflight(true);
    ASSERT_TRUE(active.isReady());
    EXPECT_FALSE(active.result());
    EXPECT_EQ(queries.pending.size(), 0u) << "with the tunnel up no recheck starts";

    // When the answer comes within the three seconds the preflight completes at once with true,
    // without waiting out its limit.
    Future<bool> quick = pool->connectPreflight(false);
    answer(document("v1"), suitable());
    ASSERT_TRUE(quick.isReady());
    EXPECT_TRUE(quick.result());
}

TEST_F(EntryPoolRefreshTest, AVersionHeaderRechecksOnlyForAnotherVersion)
{
    pool->onVersionHeader(QStringLiteral("v1"));
    EXPECT_EQ(queries.count("entry.pool"), 1) << "no set held: any header rechecks";
    queries.replies[QStringLiteral("entry.pool")] = { document("v1") };
    // The header says "v2" but the query answers with "v1". The document decides which version is
    // held, so the "v1" header that follows starts no query.
    pool->onVersionHeader(QStringLiteral("v2"));
    ASSERT_TRUE(pool->snapshot());
    pool->onVersionHeader(QStringLiteral("v1"));
    EXPECT_EQ(queries.count("entry.pool"), 2);
    EXPECT_EQ(queries.calls.last().params["known_version"], "") << "the first set was not held yet";
}

TEST_F(EntryPoolRefreshTest, ARefreshSendsTheQueuedProbeReportsFirst)
{
    queries.replies[QStringLiteral("entry.probe")] = { Json { { "pool_version", " v9 " } } };
    queries.replies[QStringLiteral("entry.pool")] = { document("v9") };
    pool->addProbeReport(failedSample(QStringLiteral("10.0.0.1")));
    pool->recheck(QStringLiteral("foreground"));
    // The order is the point here: the reports go out as the first call, before the pool query.
    ASSERT_GE(queries.calls.size(), 2);
    EXPECT_EQ(queries.calls[0].operation, QStringLiteral("entry.probe"));
    EXPECT_EQ(queries.calls[0].params["samples"].size(), 1u);
    EXPECT_TRUE(pool->probeReports().isEmpty());

    // Takes away the probe mutation while keeping the pool query, so only the route for the
    // reports is missing.
    selection = Json { { "decision", "use_v3" }, { "authenticated_read_actions", { "entry.pool" } } };
    pool->addProbeReport(failedSample(QStringLiteral("10.0.0.1")));
    // Counted before the call, so the comparison shows that the queue was emptied without sending
    // anything.
    const int probes = queries.count("entry.probe");
    pool->reportProbes();
    EXPECT_EQ(queries.count("entry.probe"), probes) << "without the mutation route the reports are discarded";
    EXPECT_TRUE(pool->probeReports().isEmpty());
}

TEST_F(EntryPoolRefreshTest, AnInstalledSetIsCachedUnlessItIsTooLargeForThePreferences)
{
    queries.replies[QStringLiteral("entry.pool")] = { document("v1") };
    pool->recheck(QStringLiteral("foreground"));
    ASSERT_TRUE(stored.contains(kRecord));
    const Json record = Json::parse(stored.value(kRecord).toStdString());
    EXPECT_EQ(record["scope"], kScope42.toStdString());
    EXPECT_EQ(record["snapshot"]["version"], "v1");
    EXPECT_EQ(record["snapshot"]["lanes_schema"], 1);
    EXPECT_EQ(record["snapshot"]["fetched_at"], kNowMs);

    // 4096 hosts of 250 characters: about 1.1 MB, over the 1 MiB the preferences file takes.
    Json big = document("big");
    big["hosts"] = Json::object();
    // Each entry takes 262 bytes as compact JSON: 252 for the quoted host, 8 for the quoted pool
    // and 2 for the colon and comma. Times 4096 that is 1,073,152, just above the limit of
    // 1,048,576.
    for (int h = 0; h < 4096; ++h) {
        // The leading number makes each host unique, and the filler brings them all to 250
        // characters whatever the number's length.
        std::string host = std::to_string(h) + ".";
        host += std::string(250 - host.size(), 'h');
        big["hosts"][host] = "pool-a";
    }
    queries.replies[QStringLiteral("entry.pool")] = { big };
    pool->recheck(QStringLiteral("foreground"));
    EXPECT_EQ(pool->snapshot()->version, QStringLiteral("big")) << "the set is used";
    EXPECT_FALSE(stored.contains(kRecord)) << "but not cached, and the older record goes";
    EXPECT_EQ(logs.startingWith(QStringLiteral("[EntryPool] cache operation failed: ")).size(), 1) << logs.dump().toStdString();
}

TEST_F(EntryPoolRefreshTest, AParsedSetCountsOnlyWhileItsRefreshIsCurrent)
{
    queries.replies[QStringLiteral("entry.pool")] = { document("v1") };
    // Worker jobs now wait until the test runs them, which opens up the steps between the answer,
    // the installed set and the written record.
    workers.hold = true;
    Future<bool> first = pool->recheck(QStringLiteral("foreground"));
    ASSERT_EQ(workers.pending.size(), 1u) << "the set is parsed on a worker";
    EXPECT_FALSE(first.isReady());
    EXPECT_FALSE(pool->snapshot());
    EXPECT_TRUE(lanes.isEmpty()) << "diagnostics wait for the parse to come back";
    workers.runOne();
    ASSERT_TRUE(first.isReady());
    EXPECT_TRUE(first.result());
    EXPECT_EQ(pool->snapshot()->version, QStringLiteral("v1"));
    EXPECT_EQ(pool->state().membersOf(QStringLiteral("pool-a")).size(), 1);
    EXPECT_EQ(lanes, QStringList { QStringLiteral("lanes_absent -") });
    EXPECT_FALSE(stored.contains(kRecord)) << "the record is still being encoded";
    // The second job encodes the record; the set was already in use before it ran.
    workers.runOne();
    ASSERT_TRUE(stored.contains(kRecord));
    EXPECT_EQ(Json::parse(stored.value(kRecord).toStdString())["snapshot"]["version"], "v1");

    queries.replies[QStringLiteral("entry.pool")] = { document("v2") };
    Future<bool> second = pool->recheck(QStringLiteral("foreground"));
    // The "v2" answer is in, but its parse is still waiting on the worker, so being current has to
    // be checked again after the parse.
    pool->onNetworkChanged();
    while (!workers.pending.empty())
        workers.runOne();
    ASSERT_TRUE(second.isReady());
    EXPECT_FALSE(second.result());
    // The set already held survives the network change; only the new one is thrown away.
    EXPECT_EQ(pool->snapshot()->version, QStringLiteral("v1")) << "a set parsed for the old network is dropped";
    EXPECT_EQ(lanes.size(), 1) << "and so are its diagnostics";
}

TEST_F(EntryPoolRefreshTest, ARecordEncodedForAnOlderStateIsNotWritten)
{
    queries.replies[QStringLiteral("entry.pool")] = { document("v1") };
    workers.hold = true;
    Future<bool> done = pool->recheck(QStringLiteral("foreground"));
    // Runs the parse only, which installs the set and leaves the encoding job queued.
    workers.runOne();
    ASSERT_TRUE(done.isReady() && pool->snapshot());
    ASSERT_EQ(workers.pending.size(), 1u);
    pool->setTunnelActive(true);
    workers.runOne();
    EXPECT_TRUE(writes.isEmpty()) << "the tunnel came up while the record was encoded";
    // Only the write is cancelled; the set in memory stays.
    EXPECT_EQ(pool->snapshot()->version, QStringLiteral("v1"));
}

TEST_F(EntryPoolRefreshTest, AHintShowsOncePerNetworkAndADismissalSticksForTheScope)
{
    queries.held.insert(QStringLiteral("entry.pool"));
    // Runs one complete manual recheck, so each call below is one answered observation in the
    // current network.
    auto recheckWith = [this](Json network) {
        Future<EntryNetworkRecheckResult> done = pool->networkRecheck(true);
        answer(document("v1"), network);
        return done;
    };
    recheckWith(outsideWithHint("outside_cn"));
    ASSERT_TRUE(pool->hint());
    EXPECT_EQ(pool->hint()->hintKey, QStringLiteral("outside_cn"));
    recheckWith(suitable());
    EXPECT_FALSE(pool->hint());
    recheckWith(outsideWithHint("outside_cn"));
    EXPECT_FALSE(pool->hint()) << "shown once in this network";
    // The network change allows a hint to show again, which proves that the earlier silence
    // belonged to the network and not to the key.
    pool->onNetworkChanged();
    recheckWith(outsideWithHint("outside_cn"));
    ASSERT_TRUE(pool->hint());
    pool->dismissNetworkHint();
    EXPECT_FALSE(pool->hint());
    EXPECT_FALSE(pool->outcome());
    ASSERT_TRUE(stored.contains(QStringLiteral("entry_pool_network_hint_dismissals")));
    const Json dismissed = Json::parse(stored.value(QStringLiteral("entry_pool_network_hint_dismissals")).toStdString());
    ASSERT_EQ(dismissed.size(), 1u);
    // Each stored dismissal is a string that itself holds a JSON array, hence the second parse.
    // The scope and the hint key are both part of it, so another key is not covered.
    EXPECT_EQ(Json::parse(dismissed[0].get<std::string>()), Json::array({ "AIRPORT_X", kScope42.toStdString(), "outside_cn" }));
    // Without the dismissal this change would bring the hint back, as it did above.
    pool->onNetworkChanged();
    recheckWith(outsideWithHint("outside_cn"));
    EXPECT_FALSE(pool->hint()) << "dismissed for this account";
    recheckWith(outsideWithHint("other_key"));
    EXPECT_TRUE(pool->hint()) << "another hint key shows";
}

TEST_F(EntryPoolRefreshTest, NetworkChangesAreDebouncedAndIgnoredInTheBackground)
{
    pool->onNetworkChanged();
    // Longer than the debounce, so the missing query is due to the app being in the background and
    // not to a wait still running.
    advance(1000ms);
    EXPECT_EQ(queries.count("entry.pool"), 0) << "in the background nothing refreshes";
    pool->onAppResumed();
    EXPECT_EQ(queries.count("entry.pool"), 1) << "the resume refreshes";
    // Each change restarts the wait. The last comes 200 ms into the loop, which ends at 300 ms;
    // 399 ms more makes 499 since that change, and one more millisecond reaches the 500 ms
    // debounce.
    for (int i = 0; i < 3; ++i) {
        pool->onNetworkChanged();
        advance(100ms);
    }
    advance(399ms);
    EXPECT_EQ(queries.count("entry.pool"), 1);
    advance(1ms);
    EXPECT_EQ(queries.count("entry.pool"), 2);
    EXPECT_EQ(queries.calls.last().params["known_version"], "") << "a network change forces the full set";
    // 700 ms have passed since the resume, so this step ends at 600,100 ms. A timer counted from
    // the resume is due by then, but one restarted by the debounced refresh at 700 ms would not
    // be.
    advance(600000ms - 600ms);
    EXPECT_EQ(queries.count("entry.pool"), 3) << "the 600 s timer";
    pool->onAppPaused();
    // A full timer period passes without a query, so pausing stops the timer.
    advance(600000ms);
    EXPECT_EQ(queries.count("entry.pool"), 3);
}

TEST_F(EntryPoolRefreshTest, LogoutClearsTheSetTheTimersAndTheRecord)
{
    queries.replies[QStringLiteral("entry.pool")] = { document("v1") };
    // The resume both fetches the set and starts the timer, so the logout has a set, a record and
    // a timer to clear.
    pool->onAppResumed();
    ASSERT_TRUE(pool->snapshot());
    ASSERT_TRUE(stored.contains(kRecord));
    Future<void> cleared = pool->clearOnLogout();
    EXPECT_TRUE(cleared.isReady());
    EXPECT_FALSE(pool->snapshot());
    EXPECT_FALSE(stored.contains(kRecord));
    // Counted after the logout; the full timer period that follows must add nothing.
    const int before = queries.count("entry.pool");
    advance(600000ms);
    EXPECT_EQ(queries.count("entry.pool"), before) << "no timer runs after logout";
}

} // namespace
