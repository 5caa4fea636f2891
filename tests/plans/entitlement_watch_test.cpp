#include "app/api/api_errors.h"
#include "app/auth/auth_gate.h"
#include "app/plans/entitlement_watch.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

namespace {

EncryptedHttpFlags entitlementWatchTestVerifiedFlags()
{
    EncryptedHttpFlags flags;
    flags.serverVerified = true;
    return flags;
}

using namespace std::chrono_literals;

Json watchCaps(Json block)
{
    return Json { { "entitlement_watch", std::move(block) } };
}

Json acceptedCaps()
{
    return watchCaps({ { "schema_version", 1 }, { "transport", "long_poll" }, { "default_wait_ms", 12000 }, { "max_wait_ms", 15000 } });
}

Json reply(qint64 generation, bool changed, bool coalesced = false, const char* state = "active", Json reason = nullptr)
{
    return Json { { "schema_version", 1 }, { "changed", changed }, { "generation", generation }, { "coalesced", coalesced },
        { "access_state", state }, { "reason_code", std::move(reason) }, { "snapshot_required", changed } };
}

class EntitlementWatchTest : public VirtualTimeTest {
protected:
    struct Poll {
        qint64 after;
        qint64 waitMs;
        Duration at;
        Completer<Json> answer;
    };

    EntitlementWatchTest()
    {
        EntitlementWatch::Hooks hooks;
        hooks.request = [this](qint64 after, qint64 waitMs) {
            polls.push_back(Poll { after, waitMs, clock().monotonicNow(), {} });
            events.push_back(QStringLiteral("poll %1").arg(after));
            if (!scriptedFailures.empty()) {
                std::exception_ptr failure = scriptedFailures.front();
                scriptedFailures.pop_front();
                polls.back().answer.fail(failure);
            }
            return polls.back().answer.future();
        };
        hooks.loadBaseline = [this] {
            ++baselineLoads;
            std::optional<qint64> next;
            if (!baselines.empty()) {
                next = baselines.front();
                baselines.pop_front();
            }
            return Future<std::optional<qint64>>::ready(next);
        };
        hooks.applySnapshot = [this](qint64 generation, EntitlementAccessState state) {
            events.push_back(QStringLiteral("apply %1 %2").arg(generation).arg(entitlementAccessStateName(state)));
            EntitlementRefreshResult result { generation, true };
            if (!snapshotResults.empty()) {
                result = snapshotResults.front();
                snapshotResults.pop_front();
            }
            return Future<EntitlementRefreshResult>::ready(result);
        };
        hooks.revocationTeardown = [this](const EntitlementWatchReply& r) {
            events.push_back(QStringLiteral("teardown %1").arg(r.generation));
            return Future<void>::ready();
        };
        hooks.onRevocationNoticed = [this] { events.push_back(QStringLiteral("noticed")); };
        hooks.isSessionCurrent = [this](qint64 generation) { return generation == session; };
        hooks.onSessionInvalid = [this] {
            events.push_back(QStringLiteral("session invalid"));
            return Future<void>::ready();
        };
        hooks.log = [this](const QString& line) { logs.append(line); };
        EntitlementWatch::Neighbours n;
        n.clock = &clock();
        n.random = [] { return 0.999999999; };
        n.isAuthInvalid = AuthGate::isAuthInvalidError;
        watch = std::make_unique<EntitlementWatch>(hooks, n);
    }
    ~EntitlementWatchTest() override
    {
        watch->reset();
        // Polls left unanswered end here, while the watch still exists to hear them.
        for (Poll& poll : polls)
            poll.answer.failWith(std::runtime_error("test over"));
    }

    void answer(const Json& value) { polls.back().answer.complete(value); }
    int eventCount(const QString& prefix) const
    {
        return int(std::count_if(events.begin(), events.end(), [&](const QString& e) { return e.startsWith(prefix); }));
    }
    bool logged(const QString& text) const { return logs.contains(QStringLiteral("[EntitlementWatch] ") + text); }

    qint64 session = 1;
    std::deque<Poll> polls;
    std::deque<std::exception_ptr> scriptedFailures;
    std::deque<std::optional<qint64>> baselines;
    std::deque<EntitlementRefreshResult> snapshotResults;
    int baselineLoads = 0;
    QStringList events;
    QStringList logs;
    std::unique_ptr<EntitlementWatch> watch;
};

TEST(EntitlementWatchConfigTest, OnlyTheOneConfigurationIsAccepted)
{
    struct Case {
        const char* name;
        Json caps;
        bool accepted;
    };
    const Json good = acceptedCaps()["entitlement_watch"];
    const auto with = [&](const char* key, Json value) {
        Json block = good;
        block[key] = std::move(value);
        return watchCaps(block);
    };
    const std::vector<Case> cases {
        { "accepted", acceptedCaps(), true },
        { "max 20000", with("max_wait_ms", 20000), false },
        { "default 11000", with("default_wait_ms", 11000), false },
        { "wait as float", with("default_wait_ms", 12000.0), false },
        { "wait as text", with("max_wait_ms", "15000"), false },
        { "schema 2", with("schema_version", 2), false },
        { "other transport", with("transport", "sse"), false },
        { "no block", Json::object(), false },
        { "block not an object", watchCaps(Json::array()), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = EntitlementWatchConfig::parse(c.caps);
        EXPECT_EQ(config.has_value(), c.accepted);
        if (config) {
            EXPECT_EQ(config->defaultWaitMs, 12000);
            EXPECT_EQ(config->maxWaitMs, 15000);
        }
    }
}

TEST(EntitlementWatchReplyTest, ValidatesAgainstTheCursor)
{
    struct Case {
        const char* name;
        Json value;
        bool valid;
    };
    const auto edited = [](Json r, const char* key, Json value) {
        r[key] = std::move(value);
        return r;
    };
    const std::vector<Case> cases {
        { "unchanged at the cursor", reply(5, false), true },
        { "unchanged but coalesced", reply(5, false, true), false },
        { "one ahead", reply(6, true, false), true },
        { "one ahead said coalesced", reply(6, true, true), false },
        { "two ahead", reply(7, true, true), true },
        { "two ahead not coalesced", reply(7, true, false), false },
        { "ahead but unchanged", edited(reply(6, true), "changed", false), false },
        { "ahead without snapshot", edited(reply(6, true), "snapshot_required", false), false },
        { "below the cursor", reply(4, false), false },
        { "negative", edited(reply(5, false), "generation", -1), false },
        { "fractional generation", edited(reply(5, false), "generation", 5.0), false },
        { "unknown state", reply(6, true, false, "paused"), false },
        { "reason text", reply(6, true, false, "banned", "abuse"), true },
        { "reason number", reply(6, true, false, "banned", 3), false },
        { "schema 2", edited(reply(5, false), "schema_version", 2), false },
        { "flag as text", edited(reply(5, false), "coalesced", "false"), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EntitlementWatchReply::parse(c.value, 5).has_value(), c.valid);
    }
    const auto parsed = EntitlementWatchReply::parse(reply(6, true, false, "over_quota", "traffic"), 5);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->accessState, EntitlementAccessState::overQuota);
    EXPECT_EQ(parsed->reasonCode, QStringLiteral("traffic"));
    EXPECT_EQ(entitlementAccessStateText(parsed->accessState), QStringLiteral("EntitlementAccessState.overQuota"));
}

TEST_F(EntitlementWatchTest, RefusesAnotherConfiguration)
{
    Json caps = acceptedCaps();
    caps["entitlement_watch"]["max_wait_ms"] = 20000;
    EXPECT_FALSE(watch->start(1, caps, 5));
    EXPECT_FALSE(watch->isActive());
    EXPECT_TRUE(polls.empty());
}

TEST_F(EntitlementWatchTest, AppliesAChangeAndPollsFromTheNewGeneration)
{
    ASSERT_TRUE(watch->start(1, acceptedCaps(), 5));
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].after, 5);
    EXPECT_EQ(polls[0].waitMs, 12000);
    answer(reply(5, false));
    ASSERT_EQ(polls.size(), 2u) << "an unchanged reply polls again at once";
    answer(reply(7, true, true));
    EXPECT_EQ(events.filter(QStringLiteral("apply")), QStringList { QStringLiteral("apply 7 active") });
    EXPECT_EQ(watch->appliedGeneration(), 7);
    advance(1s);
    ASSERT_EQ(polls.size(), 3u);
    EXPECT_EQ(polls[2].after, 7);
}

TEST_F(EntitlementWatchTest, MalformedReplyStopsTheWatch)
{
    ASSERT_TRUE(watch->start(1, acceptedCaps(), 5));
    answer(reply(5, false, true));
    EXPECT_FALSE(watch->isActive());
    EXPECT_TRUE(logged(
        QStringLiteral("Entitlement watch returned a malformed schema-v1 response; watch stopped and legacy refresh remains enabled.")));
    advance(1h);
    EXPECT_EQ(polls.size(), 1u);
}

TEST_F(EntitlementWatchTest, RevocationIsNoticedAtOnceAndTornDownOncePerGeneration)
{
    snapshotResults = { EntitlementRefreshResult { 6, false }, EntitlementRefreshResult { 6, true } };
    ASSERT_TRUE(watch->start(1, acceptedCaps(), 5));
    answer(reply(6, true, false, "over_quota"));
    EXPECT_EQ(
        events.mid(1, 3), (QStringList { QStringLiteral("noticed"), QStringLiteral("teardown 6"), QStringLiteral("apply 6 overQuota") }));
    EXPECT_TRUE(logged(QStringLiteral("Entitlement snapshot did not safely apply generation 6; keeping the previous applied cursor.")));
    EXPECT_EQ(watch->appliedGeneration(), 5);
    advance(5s); // the snapshot retry, and the poll loop's 1 s pause
    EXPECT_EQ(eventCount(QStringLiteral("apply 6")), 2);
    EXPECT_EQ(eventCount(QStringLiteral("teardown")), 1);
    EXPECT_EQ(eventCount(QStringLiteral("noticed")), 1);
    EXPECT_EQ(watch->appliedGeneration(), 6);
}

TEST_F(EntitlementWatchTest, TransientFailuresBackOffOverTheFixedBounds)
{
    for (int i = 0; i < 12; ++i)
        scriptedFailures.push_back(std::make_exception_ptr(std::runtime_error("down")));
    ASSERT_TRUE(watch->start(1, acceptedCaps(), 5));
    advance(3000s);
    ASSERT_GE(polls.size(), 13u);
    const std::vector<int> bounds { 1, 2, 4, 8, 16, 30, 60, 120, 300, 600, 600, 600 };
    for (size_t i = 0; i < bounds.size(); ++i) {
        SCOPED_TRACE(i);
        const Duration gap = polls[i + 1].at - polls[i].at;
        EXPECT_LE(gap, Duration(std::chrono::seconds(bounds[i])));
        EXPECT_GE(gap, Duration(std::chrono::seconds(bounds[i])) - 2ms);
    }
    EXPECT_TRUE(logged(QStringLiteral("Entitlement watch transient failure: down")));
}

TEST_F(EntitlementWatchTest, Code4009WaitsFifteenSecondsWithoutRaisingTheBackoff)
{
    scriptedFailures = { std::make_exception_ptr(EncryptedHttpException(QStringLiteral("busy"), 4009)),
        std::make_exception_ptr(EncryptedHttpException(QStringLiteral("odd"), 5001)) };
    ASSERT_TRUE(watch->start(1, acceptedCaps(), 5));
    advance(14999ms);
    EXPECT_EQ(polls.size(), 1u);
    advance(1ms);
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(watch->pollFailures(), 1) << "the next transient failure still draws from the first bound";
    advance(1s);
    EXPECT_EQ(polls.size(), 3u);
    EXPECT_TRUE(logged(QStringLiteral("Entitlement watch transient failure (code 5001): EncryptedHttpException(5001): odd")));
}

TEST_F(EntitlementWatchTest, StopCodesEndTheRun)
{
    struct Case {
        const char* name;
        std::exception_ptr failure;
        QString log;
    };
    const std::vector<Case> cases {
        { "4001", std::make_exception_ptr(EncryptedHttpException(QStringLiteral("bad"), 4001)),
            QStringLiteral("Entitlement watch request violated the server contract; watch stopped for this session.") },
        { "4004", std::make_exception_ptr(EncryptedHttpException(QStringLiteral("none"), 4004)),
            QStringLiteral("Entitlement watch is unavailable for this account; using legacy refresh signals.") },
        { "unsupported", std::make_exception_ptr(ProviderV3ContractIncompatibility(QStringLiteral("provider_v3_action_unsupported"))),
            QStringLiteral("Entitlement watch unsupported by this Core; using legacy refresh signals.") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        polls.clear();
        logs.clear();
        scriptedFailures = { c.failure };
        ASSERT_TRUE(watch->start(1, acceptedCaps(), 5));
        EXPECT_FALSE(watch->isActive());
        EXPECT_TRUE(logged(c.log));
        advance(1h);
        EXPECT_EQ(polls.size(), 1u);
    }
}

TEST_F(EntitlementWatchTest, AnInvalidSessionHandsOverToTheOwnerOnce)
{
    scriptedFailures
        = { std::make_exception_ptr(EncryptedHttpException(QStringLiteral("gone"), 2002, entitlementWatchTestVerifiedFlags())) };
    ASSERT_TRUE(watch->start(1, acceptedCaps(), 5));
    EXPECT_FALSE(watch->isActive());
    EXPECT_EQ(eventCount(QStringLiteral("session invalid")), 1);
    advance(1h);
    EXPECT_EQ(polls.size(), 1u);
}

TEST_F(EntitlementWatchTest, AnAnswerForAnOlderSessionIsDropped)
{
    ASSERT_TRUE(watch->start(1, acceptedCaps(), 5));
    session = 2;
    answer(reply(6, true, false, "banned"));
    advance(1h);
    EXPECT_EQ(events, QStringList { QStringLiteral("poll 5") }) << "nothing applied, noticed or polled";
}

TEST_F(EntitlementWatchTest, WithoutABaselineItRetriesTheBaselineWithBackoff)
{
    baselines = { std::nullopt, 3 };
    ASSERT_TRUE(watch->start(1, acceptedCaps(), std::nullopt));
    EXPECT_EQ(baselineLoads, 1);
    EXPECT_TRUE(logged(QStringLiteral("Entitlement watch baseline has no generation; using legacy refresh until a versioned user.sub "
                                      "snapshot is available.")));
    EXPECT_TRUE(polls.empty());
    advance(1s);
    EXPECT_EQ(baselineLoads, 2);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].after, 3);
}

TEST_F(EntitlementWatchTest, ResetSilencesThePollInFlight)
{
    ASSERT_TRUE(watch->start(1, acceptedCaps(), 5));
    watch->reset();
    answer(reply(6, true, false, "expired"));
    advance(1h);
    EXPECT_EQ(events, QStringList { QStringLiteral("poll 5") });
    EXPECT_FALSE(watch->isActive());
}

} // namespace
