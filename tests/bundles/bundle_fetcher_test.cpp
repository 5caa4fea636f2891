#include "tests/bundles/bundle_fetch_rig.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class BundleFetcherTest : public ::testing::Test {
protected:
    void startSignedIn()
    {
        rig.signIn();
        rig.fetcher->start(false);
    }
    BundleFetchRig rig;
};

qint64 kindCursor(const BundleFetchRig& rig, const char* kind)
{
    return rig.fetcher->sinceSequence().value(QString::fromLatin1(kind), -1);
}

int fetches(const BundleFetchRig& rig)
{
    return int(rig.service.requests.size());
}

// --- Loop and backoff ------------------------------------------------------------------

TEST(BundleFetcherCeilings, DoubleFromSixtySecondsUpToAnHour)
{
    const std::pair<int, qint64> cases[]
        = { { 1, 60 }, { 2, 120 }, { 3, 240 }, { 4, 480 }, { 5, 960 }, { 6, 1920 }, { 7, 3600 }, { 12, 3600 } };
    for (const auto& [failures, seconds] : cases)
        EXPECT_EQ(BundleFetcher::retryCeiling(failures), Duration(seconds * 1000)) << failures;
}

TEST_F(BundleFetcherTest, FailedFetchesRetryAfterTheJitteredCeilingAndASuccessResetsIt)
{
    startSignedIn();
    for (int i = 0; i < 3; ++i)
        rig.service.fail();
    rig.runTick();
    EXPECT_EQ(rig.fetcher->consecutiveFailures(), 1);
    EXPECT_EQ(rig.log.count(QStringLiteral("next retry in 60s (full-jitter ceiling=60s)")), 1);
    // The draw is the ceiling itself here: nothing before 60 s, the retry at 60 s.
    rig.time.clock.advance(59999ms);
    EXPECT_EQ(fetches(rig), 1);
    rig.time.clock.advance(1ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(fetches(rig), 2);
    EXPECT_EQ(rig.log.count(QStringLiteral("ceiling=120s")), 1);
    rig.time.clock.advance(120s);
    QCoreApplication::processEvents();
    EXPECT_EQ(fetches(rig), 3);
    EXPECT_EQ(rig.log.count(QStringLiteral("ceiling=240s")), 1);
    rig.time.clock.advance(240s);
    QCoreApplication::processEvents();
    EXPECT_EQ(fetches(rig), 4);
    EXPECT_EQ(rig.fetcher->consecutiveFailures(), 0);
    rig.service.fail();
    rig.runTick();
    EXPECT_EQ(rig.log.count(QStringLiteral("ceiling=60s")), 2);
}

TEST_F(BundleFetcherTest, ACycleDiscardedAfterARetryStillLeavesATimerArmed)
{
    startSignedIn();
    rig.service.fail();
    rig.runTick();
    Completer<Json> pending;
    rig.service.held = pending;
    rig.time.clock.advance(60s); // the retry fires and waits for the service
    QCoreApplication::processEvents();
    ASSERT_EQ(fetches(rig), 2);
    rig.fetcher->bindAccountScope(authAccountHash(QStringLiteral("other")), BundleFetchRig::kAirport);
    rig.service.held.reset();
    pending.complete(Json { { "envelopes", Json::array({ envelope("fp-1", "flow_persona", 3) }) } });
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.log.count(QStringLiteral("[BundleFetcher] discarded response from superseded auth scope")), 1);
    EXPECT_TRUE(rig.core.loads.isEmpty());
    EXPECT_TRUE(rig.fetcher->confirmed().isEmpty());
    EXPECT_FALSE(rig.prefs->contains(QStringLiteral("bundle_runtime_since_seq.") + rig.digest()));
    EXPECT_TRUE(rig.fetcher->timerArmed());
    rig.time.clock.advance(300s);
    QCoreApplication::processEvents();
    EXPECT_EQ(fetches(rig), 3);
}

TEST_F(BundleFetcherTest, RequestCarriesCursorsKindsChannelAndKernelReport)
{
    startSignedIn();
    rig.runTick();
    ASSERT_EQ(fetches(rig), 1);
    const Json& p = rig.service.requests.first();
    EXPECT_EQ(p.dump(),
        Json::parse(R"({"since_seq":0,"payload_kinds":["kill_switch","flow_persona"],
        "since_sequence":{"flow_persona":0,"kill_switch":0},"build_channel":"appstore",
        "bundle_runtime":{"kernel_version":"2.18.0","payload_kinds":{"kill_switch":{"min_version":1,"max_version":1},
        "flow_persona":{"min_version":1,"max_version":1}}}})")
            .dump());
}

// --- Activation and journal ------------------------------------------------------------

TEST_F(BundleFetcherTest, AFailedActivationHoldsItsKindAndKeepsWhatActivatedBefore)
{
    startSignedIn();
    rig.core.activateCodes[QStringLiteral("fp-2")] = -3;
    rig.service.reply(Json { { "envelopes",
                                 Json::array({ envelope("fp-1", "flow_persona", 30), envelope("fp-2", "flow_persona", 31),
                                     envelope("fp-3", "flow_persona", 32) }) },
        { "next_since_sequence", { { "flow_persona", 40 } } } });
    rig.runTick();
    EXPECT_EQ(rig.core.activated, QStringList { QStringLiteral("fp-1") });
    EXPECT_EQ(rig.log.count(QStringLiteral("[BundleFetcher] activate rc=-3 bundle_id=fp-2")), 1);
    ASSERT_EQ(rig.fetcher->confirmed().size(), 1);
    EXPECT_EQ(rig.fetcher->confirmed().first()["bundle_id"], "fp-1");
    EXPECT_EQ(kindCursor(rig, "flow_persona"), 30) << "held at the last activated sequence, not 40";
    EXPECT_EQ(rig.prefs->getInt(QStringLiteral("bundle_runtime_since_seq.") + rig.digest()), 0);
    EXPECT_EQ(rig.log.count(QStringLiteral("[BundleFetcher] cycle complete: staged=3")), 1);
}

TEST_F(BundleFetcherTest, AnUnrequestedKindHoldsEveryRequestedCursor)
{
    startSignedIn();
    rig.service.reply(Json { { "envelopes", Json::array({ envelope("x-1", "packet_template", 5), envelope("fp-1", "flow_persona", 7) }) },
        { "next_since_sequence", { { "flow_persona", 9 } } } });
    rig.runTick();
    EXPECT_EQ(rig.log.count(QStringLiteral("[BundleFetcher] malformed payload_kind; holding all requested cursors")), 1);
    EXPECT_TRUE(rig.core.activated.isEmpty());
    EXPECT_EQ(kindCursor(rig, "flow_persona"), 0);
    EXPECT_EQ(rig.log.count(QStringLiteral("[BundleFetcher] cycle complete")), 1);
}

TEST_F(BundleFetcherTest, AFullBatchKeepsTheLastThirtyTwoBySequence)
{
    startSignedIn();
    Json list = Json::array();
    for (int i = 40; i >= 1; --i)
        list.push_back(envelope(QByteArray("fp-" + QByteArray::number(i)).constData(), "flow_persona", i));
    rig.service.reply(Json { { "envelopes", list } });
    rig.runTick();
    const std::optional<QList<Json>> file = rig.journalFile();
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), 32);
    EXPECT_EQ(file->first()["sequence"], 9);
    EXPECT_EQ(file->last()["sequence"], 40);
    EXPECT_EQ(kindCursor(rig, "flow_persona"), 40);
}

TEST_F(BundleFetcherTest, AnEmptyReplyEmptiesTheNamedKindUnlessAKillSwitchResyncIsPending)
{
    startSignedIn();
    rig.service.reply(Json { { "envelopes", Json::array({ envelope("fp-1", "flow_persona", 3) }) } });
    rig.runTick();
    ASSERT_EQ(rig.fetcher->confirmed().size(), 1);
    rig.service.reply(Json { { "envelopes", Json::array() }, { "next_since_sequence", { { "flow_persona", 40 } } } });
    rig.runTick();
    EXPECT_TRUE(rig.fetcher->confirmed().isEmpty());
    EXPECT_TRUE(rig.journalFile() && rig.journalFile()->isEmpty());
    EXPECT_EQ(kindCursor(rig, "flow_persona"), 40);
}

TEST_F(BundleFetcherTest, SkippedKindsAreUpsertedByBundleIdBesideReplacedKillSwitches)
{
    startSignedIn();
    rig.service.reply(Json { { "envelopes", Json::array({ envelope("fp-a", "flow_persona", 2), envelope("fp-b", "flow_persona", 3) }) } });
    rig.runTick();
    rig.service.reply(Json { { "envelopes", Json::array({ killSwitchEnvelope("ks-1", 4), envelope("fp-a", "flow_persona", 5) }) },
        { "skipped", Json::array({ Json { { "payload_kind", "flow_persona" } } }) } });
    rig.runTick();
    QStringList ids;
    for (const Json& e : rig.fetcher->confirmed())
        ids << toQString(e["bundle_id"].get<std::string>()) + QLatin1Char('@') + QString::number(e["sequence"].get<qint64>());
    EXPECT_EQ(ids, (QStringList { QStringLiteral("fp-b@3"), QStringLiteral("fp-a@5"), QStringLiteral("ks-1@4") }));
    EXPECT_TRUE(rig.runtime->isEngaged());
}

// --- Kill switch: engage, restart, logout ----------------------------------------------

TEST_F(BundleFetcherTest, AnEngagedKillSwitchIsJournalledAndEngagesAgainAfterARestartBeforeAnyFetch)
{
    startSignedIn();
    rig.service.reply(Json { { "envelopes", Json::array({ killSwitchEnvelope("ks-1", 7, "user", "42") }) } });
    rig.runTick();
    ASSERT_TRUE(rig.runtime->isEngaged());
    const std::optional<QList<Json>> file = rig.journalFile();
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), 1);
    EXPECT_TRUE(BundleEnvelope::isEngagedKillSwitch(file->first()));

    rig.restart();
    EXPECT_FALSE(rig.runtime->isEngaged());
    const int before = fetches(rig);
    rig.signIn();
    EXPECT_TRUE(rig.runtime->isEngaged());
    EXPECT_EQ(fetches(rig), before);
    // The core of the new process reports nothing engaged: the client holds the switch.
    rig.runtime->refreshStatus();
    EXPECT_TRUE(rig.runtime->isEngaged());
}

TEST_F(BundleFetcherTest, LogoutKeepsOnlyEngagedKillSwitchesAndDeletesAJournalWithoutThem)
{
    startSignedIn();
    rig.service.reply(Json { { "envelopes", Json::array({ envelope("fp-1", "flow_persona", 3) }) } });
    rig.runTick();
    ASSERT_TRUE(rig.journalFile());
    rig.fetcher->stop();
    rig.runVoid(rig.fetcher->retainKillSwitchesOnLogout());
    rig.fetcher->resetScope();
    EXPECT_FALSE(rig.journalFile()) << "no engaged kill switch anywhere: the file goes";

    rig.journal->write(rig.digest(), { envelope("fp-1", "flow_persona", 3), killSwitchEnvelope("ks-9", 9) });
    rig.fetcher->bindAccountScope(BundleFetchRig::kAccountHash, BundleFetchRig::kAirport); // journal not restored in memory
    rig.runVoid(rig.fetcher->retainKillSwitchesOnLogout());
    const std::optional<QList<Json>> kept = rig.journalFile();
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1);
    EXPECT_EQ(kept->first()["bundle_id"], "ks-9");
}

TEST_F(BundleFetcherTest, BindingAnotherAccountReleasesTheHeldSwitchAndEmptiesTheScope)
{
    startSignedIn();
    rig.service.reply(Json { { "envelopes", Json::array({ killSwitchEnvelope("ks-1", 7) }) } });
    rig.runTick();
    ASSERT_TRUE(rig.runtime->isEngaged());
    EXPECT_TRUE(rig.fetcher->bindAccountScope(BundleFetchRig::kAccountHash, QStringLiteral(" t-1 ")));
    EXPECT_TRUE(rig.runtime->isEngaged()) << "the same scope changes nothing";
    EXPECT_EQ(rig.fetcher->confirmed().size(), 1);
    EXPECT_TRUE(rig.fetcher->bindAccountScope(QStringLiteral("other"), BundleFetchRig::kAirport));
    EXPECT_FALSE(rig.runtime->isEngaged());
    EXPECT_TRUE(rig.fetcher->confirmed().isEmpty());
    EXPECT_FALSE(rig.fetcher->bindAccountScope(QString(), BundleFetchRig::kAirport));
    EXPECT_FALSE(rig.fetcher->hasBoundScope());
}

// --- Kill switch: the authoritative clear ----------------------------------------------

struct ClearCase {
    const char* name;
    int rc;
    bool inJournal; // the client's own switch is in the journal (it was fetched, not only reported)
    QString ownerError;
    bool released;
    bool batchLoaded;
};

class RemoteClearTest : public ::testing::TestWithParam<ClearCase> { };

TEST_P(RemoteClearTest, OutcomeOfTheCoresClearCode)
{
    const ClearCase& c = GetParam();
    BundleFetchRig rig;
    rig.signIn();
    rig.fetcher->start(false);
    if (c.inJournal) {
        rig.service.reply(Json { { "envelopes", Json::array({ killSwitchEnvelope("ks-1", 7) }) } });
        rig.runTick();
    } else {
        rig.core.status["running"] = false;
        rig.core.engage(Json { { "switch_id", "ks-1" }, { "scope", "global" } }, 7);
        rig.runtime->refreshStatus();
    }
    ASSERT_TRUE(rig.runtime->isEngaged());
    rig.core.status["running"] = false;
    rig.core.clearCode = c.rc;
    rig.core.clearError = c.ownerError;
    rig.service.reply(
        Json { { "envelopes", Json::array({ envelope("fp-1", "flow_persona", 3) }) }, { "kill_switch_state", clearedState() } });
    rig.runTick();

    ASSERT_EQ(rig.core.clears.size(), 1) << c.name;
    EXPECT_EQ(rig.core.clears.first(), (QPair<QString, quint64>(QStringLiteral("ks-1"), 7)));
    EXPECT_EQ(rig.runtime->isEngaged(), !c.released) << c.name;
    EXPECT_EQ(rig.core.activated.contains(QStringLiteral("fp-1")), c.batchLoaded) << c.name;
    const bool journalHasKill = std::any_of(rig.fetcher->confirmed().cbegin(), rig.fetcher->confirmed().cend(),
        [](const Json& e) { return BundleEnvelope::kind(e) == QStringLiteral("kill_switch"); });
    EXPECT_EQ(journalHasKill, c.inJournal && !c.released) << c.name;
}

const QString kOtherNodeOwner
    = QStringLiteral(R"(remote_kill_switch_owner:{"switch_id":"ks-2","sequence":9,"scope":"node","scope_value":"10.0.0.9:443"})");

INSTANTIATE_TEST_SUITE_P(Codes, RemoteClearTest,
    ::testing::Values(ClearCase { "cleared", 0, true, {}, true, true }, ClearCase { "cleared without journal", 0, false, {}, true, true },
        ClearCase { "cleared if journalled", 2, true, {}, true, true },
        ClearCase { "cleared but not journalled", 2, false, {}, false, false },
        // A refusal never releases locally, not even for an owner that does not apply here.
        ClearCase { "refused, other node owns it", 1, true, kOtherNodeOwner, false, false },
        ClearCase { "refused without owner", 1, true, {}, false, false }, ClearCase { "no remote clear", -2, true, {}, false, false }),
    [](const ::testing::TestParamInfo<ClearCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST_F(BundleFetcherTest, ARefusalNamingAnOwnerOfThisAccountEngagesUnderTheOwnersPolicy)
{
    startSignedIn();
    rig.service.reply(Json { { "envelopes", Json::array({ killSwitchEnvelope("ks-1", 7) }) } });
    rig.runTick();
    rig.core.status["running"] = false;
    rig.core.clearCode = 1;
    rig.core.clearError
        = QStringLiteral(R"(remote_kill_switch_owner:{"switch_id":"ks-user","sequence":11,"scope":"user","scope_value":"42"})");
    rig.service.reply(Json { { "envelopes", Json::array() }, { "kill_switch_state", clearedState() } });
    rig.runTick();
    ASSERT_TRUE(rig.runtime->isEngaged());
    ASSERT_TRUE(rig.runtime->status().killSwitchPolicy);
    EXPECT_EQ(rig.runtime->status().killSwitchPolicy->switchId, QStringLiteral("ks-user"));
    EXPECT_EQ(rig.runtime->status().killSwitchPolicy->sequence, 11);
    EXPECT_EQ(rig.log.count(QStringLiteral("[BundleFetcher] authoritative remote kill-switch clear rejected: rc=1")), 1);
    const std::optional<QList<Json>> file = rig.journalFile();
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), 1);
    EXPECT_EQ(file->first().dump(),
        Json::parse(R"({"bundle_id":"ks-user","payload_kind":"kill_switch","sequence":11,"journal_only":true,
        "payload":{"switch_id":"ks-user","scope":"user","scope_value":"42","engaged":true}})")
            .dump());
}

TEST_F(BundleFetcherTest, NoAuthoritativeClearStateNeverCallsTheCoresClear)
{
    startSignedIn();
    rig.service.reply(Json { { "envelopes", Json::array({ killSwitchEnvelope("ks-1", 7) }) } });
    rig.runTick();
    rig.service.reply(Json { { "envelopes", Json::array({ envelope("fp-1", "flow_persona", 3) }) } });
    rig.runTick();
    Json engagedState = clearedState();
    engagedState["engaged"] = true;
    rig.service.reply(Json { { "envelopes", Json::array() }, { "kill_switch_state", engagedState } });
    rig.runTick();
    Json otherScopes = clearedState();
    otherScopes["evaluated_scopes"] = Json::array({ "airport" });
    rig.service.reply(Json { { "envelopes", Json::array() }, { "kill_switch_state", otherScopes } });
    rig.runTick();
    EXPECT_TRUE(rig.core.clears.isEmpty());
    EXPECT_TRUE(rig.runtime->isEngaged());
    EXPECT_TRUE(rig.core.activated.contains(QStringLiteral("fp-1")));
}

TEST_F(BundleFetcherTest, AnOlderCoreWithoutOfflineClearAsksForAnUpdate)
{
    rig.offlineClear = false;
    startSignedIn();
    rig.service.reply(Json { { "envelopes", Json::array({ killSwitchEnvelope("ks-1", 7) }) } });
    rig.runTick();
    rig.core.status["running"] = false;
    rig.runtime->refreshStatus(); // the poll's reading
    rig.service.reply(Json { { "envelopes", Json::array() }, { "kill_switch_state", clearedState() } });
    rig.runTick();
    EXPECT_TRUE(rig.core.clears.isEmpty());
    EXPECT_TRUE(rig.runtime->coreUpdateRequired());
    EXPECT_EQ(rig.log.count(QStringLiteral("[BundleFetcher] remote clear requires a newer kernel")), 1);
}

// --- Replay ----------------------------------------------------------------------------

TEST_F(BundleFetcherTest, ReplayDropsARefusedPolicyAndKeepsARefusedKillSwitchForAResync)
{
    startSignedIn();
    rig.service.reply(Json { { "envelopes", Json::array({ envelope("fp-1", "flow_persona", 3), killSwitchEnvelope("ks-1", 7) }) } });
    rig.runTick();
    rig.restart();
    rig.signIn();
    ASSERT_TRUE(rig.runtime->isEngaged());
    rig.runtime->releaseHeldKillSwitch(); // the switch only in the journal, the client released
    rig.core.activateCodes[QStringLiteral("fp-1")] = -1;
    rig.core.activateCodes[QStringLiteral("ks-1")] = -1;
    const bool usable = rig.run(rig.fetcher->replayConfirmed());
    EXPECT_TRUE(usable) << "the resync cycle found nothing engaged";
    QStringList kinds;
    for (const Json& e : rig.fetcher->confirmed())
        kinds << toQString(e["payload_kind"].get<std::string>());
    EXPECT_EQ(kinds, QStringList { QStringLiteral("kill_switch") });
    EXPECT_EQ(kindCursor(rig, "flow_persona"), 0);
    EXPECT_GE(fetches(rig), 2) << "a refused kill switch forces a cycle";
}

TEST_F(BundleFetcherTest, ReplayWithoutTheSessionKeyRefusesWhileTheJournalHoldsAnEngagedSwitch)
{
    startSignedIn();
    rig.service.reply(Json { { "envelopes", Json::array({ killSwitchEnvelope("ks-1", 7) }) } });
    rig.runTick();
    rig.runtime->releaseHeldKillSwitch();
    rig.keyAvailable = false;
    EXPECT_FALSE(rig.run(rig.fetcher->replayConfirmed()));
}

TEST_F(BundleFetcherTest, ConnectReplayThatTimesOutRefusesTheConnectAndRestoresTheHook)
{
    startSignedIn();
    Completer<Json> never;
    rig.service.held = never; // the resync cycle never answers
    rig.core.engage(Json { { "switch_id", "ks-1" }, { "scope", "global" } }, 7);
    const bool usable = rig.run(rig.fetcher->replayForConnect(QStringLiteral("10.0.0.1:443"), 8000ms));
    EXPECT_FALSE(usable);
    EXPECT_FALSE(rig.runtime->disconnectHookSuppressed());
    EXPECT_EQ(rig.log.count(QStringLiteral("[KilnCore] bundle recovery timed out or failed: ")), 1);
    EXPECT_TRUE(rig.core.identities.last().contains(QStringLiteral("\"node_id\":\"10.0.0.1:443\"")));
    // The cycle the replay stopped waiting for ends, so nothing waits past the test.
    never.fail(std::make_exception_ptr(std::runtime_error("released")));
    rig.time.clock.advance(0ms);
}

// --- Cursors -----------------------------------------------------------------------------

TEST(BundleCursorMath, SingleKindGlobalCursorBecomesItsCursor)
{
    BundleCursors since;
    EXPECT_EQ(requestedCursors({ QStringLiteral("kill_switch") }, since, 9), (BundleCursors { { QStringLiteral("kill_switch"), 9 } }));
    BundleCursors two;
    EXPECT_EQ(requestedCursors({ QStringLiteral(" a "), QStringLiteral("b"), QStringLiteral("a"), QString() }, two, 9),
        (BundleCursors { { QStringLiteral("a"), 0 }, { QStringLiteral("b"), 0 } }));
    EXPECT_EQ(minimumCursor({ { QStringLiteral("a"), 5 } }, { QStringLiteral("a"), QStringLiteral("b") }), 0);
    EXPECT_EQ(minimumCursor({}, {}), 0);
}

TEST_F(BundleFetcherTest, RestoreWithoutAJournalButAKillSwitchCursorStartsOverAndAsksForAResync)
{
    rig.prefs->seed(
        QStringLiteral("bundle_runtime_since_sequence_v1.") + rig.digest(), QStringLiteral(R"({"kill_switch":12,"flow_persona":-4,"":3})"));
    rig.signIn();
    EXPECT_TRUE(rig.fetcher->killSwitchResyncPending());
    EXPECT_EQ(rig.fetcher->sinceSeq(), 0);
    EXPECT_TRUE(rig.fetcher->sinceSequence().isEmpty());
}

TEST_F(BundleFetcherTest, RestoreKeepsCursorsOfKindsTheJournalHoldsAndResetsTheOthers)
{
    rig.journal->write(rig.digest(), { envelope("ks-1", "kill_switch", 4, Json { { "engaged", true }, { "switch_id", "ks-1" } }) });
    rig.prefs->seed(
        QStringLiteral("bundle_runtime_since_sequence_v1.") + rig.digest(), QStringLiteral(R"({"kill_switch":12,"flow_persona":30})"));
    rig.signIn();
    EXPECT_EQ(kindCursor(rig, "kill_switch"), 12);
    EXPECT_EQ(kindCursor(rig, "flow_persona"), 0);
    EXPECT_EQ(rig.fetcher->sinceSeq(), 0);
    EXPECT_FALSE(rig.fetcher->killSwitchResyncPending());
}

TEST_F(BundleFetcherTest, CursorsArePersistedUnderTheScopeKeys)
{
    startSignedIn();
    rig.service.reply(Json {
        { "envelopes", Json::array({ envelope("fp-1", "flow_persona", 6) }) }, { "next_since_sequence", { { "kill_switch", 2 } } } });
    rig.runTick();
    const std::optional<QString> cursors = rig.prefs->getString(QStringLiteral("bundle_runtime_since_sequence_v1.") + rig.digest());
    ASSERT_TRUE(cursors);
    EXPECT_EQ(Json::parse(cursors->toStdString()), Json::parse(R"({"flow_persona":6,"kill_switch":2})"));
    EXPECT_EQ(rig.prefs->getInt(QStringLiteral("bundle_runtime_since_seq.") + rig.digest()), 2);
}

} // namespace
