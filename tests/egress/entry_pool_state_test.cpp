/*
 * Tests the failure tracker of a pool directly, with times passed in as plain milliseconds instead
 * of a clock. The fixture installs three members under one key; marking the current one failed
 * moves to the next, and counted probe successes lead back once the dwell has passed. Installing a
 * new list reconciles the marks, counts and current member with it. current() performs a selection
 * and can itself change the tracker, so tests that look at intermediate state read the tracker
 * before calling it.
 */
#include "app/egress/entry_pool_state.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

EntryCandidate member(const char* addr, qint64 priority, bool probeOnly = false, int port = 443)
{
    return EntryCandidate { QString::fromLatin1(addr), port, priority, probeOnly };
}

const EntryCandidate kA = member("a.example", 20);
const EntryCandidate kB = member("b.example", 10);
const EntryCandidate kC = member("c.example", 5);
const QString kPool = QStringLiteral("pool");

class EntryPoolStateTest : public ::testing::Test {
protected:
    EntryPoolStateTest() { install({ kA, kB, kC }); }

    // Applies a full list for the key, so members left out of it are gone. Without a policy the
    // defaults hold: steps of 30, 60, 300 and 900 s, three successes and a 60 s dwell.
    void install(QList<EntryCandidate> list, EntryFailbackPolicy policy = {}) { state.apply({ { kPool, list } }, policy); }
    QString current() { return state.currentFor(kPool) ? state.currentFor(kPool)->addr : QStringLiteral("none"); }

    EntryPoolState state;
};

TEST_F(EntryPoolStateTest, EachFailureMovesToTheNextMemberUntilNoneIsLeft)
{
    struct Step {
        EntryCandidate failing;
        const char* next;
        bool detached;
    };
    // After the last member fails, the key is detached and has no current member.
    const std::vector<Step> steps { { kA, "b.example", false }, { kB, "c.example", false }, { kC, "none", true } };
    EXPECT_EQ(current(), QStringLiteral("a.example"));
    qint64 now = 1000;
    for (const Step& step : steps) {
        state.markFailed(kPool, step.failing, now);
        ASSERT_NE(state.tracker(kPool), nullptr);
        // Read before the next selection: an unpinned key reselects, which clears detached.
        EXPECT_EQ(state.tracker(kPool)->detached, step.detached);
        // For the first step, now is 1000, so the switch is stamped 1000 and the next failback
        // pass is due at 31000.
        EXPECT_EQ(state.tracker(kPool)->switchedAt, now);
        EXPECT_EQ(state.tracker(kPool)->nextFailbackAt, now + 30000) << "a switch restarts the backoff at its first step";
        EXPECT_EQ(current(), QString::fromLatin1(step.next)) << step.failing.addr.toStdString();
        now += 1000;
    }
}

TEST_F(EntryPoolStateTest, AFailureOfAMemberNotInUseChangesNoAddress)
{
    EXPECT_EQ(current(), QStringLiteral("a.example"));
    // A is in use, so the failure of C is only marked. There is no switch, and so no switchedAt
    // from which a dwell could run.
    state.markFailed(kPool, kC, 5000);
    EXPECT_EQ(current(), QStringLiteral("a.example"));
    EXPECT_FALSE(state.tracker(kPool)->switchedAt.has_value());
    EXPECT_TRUE(state.tracker(kPool)->failed.contains(kC.key()));
}

TEST_F(EntryPoolStateTest, AProbeOnlyMemberIsNeverChosen)
{
    // The canary has the highest priority, 50, and is still passed over, so probe_only outranks
    // priority.
    install({ member("canary", 50, true), kB });
    EXPECT_EQ(current(), QStringLiteral("b.example"));
    state.markFailed(kPool, kB, 1000);
    EXPECT_TRUE(state.tracker(kPool)->detached);
    EXPECT_EQ(current(), QStringLiteral("none")) << "the canary is not a fallback";
    // ... but it can be probed: it is a failback candidate.
    EXPECT_EQ(state.failbackCandidates(kPool).size(), 2);
}

TEST_F(EntryPoolStateTest, FailsBackAfterEnoughSuccessesOnceTheDwellHasPassed)
{
    state.markFailed(kPool, kA, 0); // B in use since t=0
    // The passes at 10, 20 and 30 s bring the count to the three that are needed, but only 30 s of
    // the dwell are over.
    EXPECT_FALSE(state.recordProbeSuccess(kPool, kA, 10000, true));
    EXPECT_FALSE(state.recordProbeSuccess(kPool, kA, 20000, true));
    EXPECT_FALSE(state.recordProbeSuccess(kPool, kA, 30000, true)) << "three successes, but the 60 s dwell has not passed";
    EXPECT_EQ(current(), QStringLiteral("b.example"));
    // No further probe is needed: the count stands, and exactly 60000 ms after the switch is
    // already enough. The failback clears the counts and starts a new dwell from this moment.
    const auto back = state.maybeFailback(kPool, 60000);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->addr, QStringLiteral("a.example"));
    EXPECT_EQ(current(), QStringLiteral("a.example"));
    EXPECT_TRUE(state.tracker(kPool)->successes.isEmpty());
    EXPECT_EQ(state.tracker(kPool)->switchedAt, 60000);
}

TEST_F(EntryPoolStateTest, TheMemberInUseEarnsNoSuccessAndAnEqualPriorityIsNoTarget)
{
    install({ kA, member("twin", 20), kC });
    state.markFailed(kPool, kA, 0); // twin in use
    EXPECT_EQ(current(), QStringLiteral("twin"));
    // Five successes at 100 s would satisfy both the count and the dwell, so the refusal comes
    // from the member being in use.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(state.recordProbeSuccess(kPool, member("twin", 20), 100000 + i, true));
    EXPECT_FALSE(state.tracker(kPool)->successes.contains(member("twin", 20).key()));
    EXPECT_TRUE(state.failbackCandidates(kPool).isEmpty()) << "only members of a higher priority are failback candidates";
}

TEST_F(EntryPoolStateTest, BackoffStepsClampToThePolicy)
{
    struct Case {
        int step;
        qint64 ms;
    };
    // The default list has the indexes 0 to 3. A step of -1 is read as the first and 7 as the
    // last, so a long outage stays at 900 s.
    for (const Case& c : std::vector<Case> { { -1, 30000 }, { 0, 30000 }, { 1, 60000 }, { 3, 900000 }, { 7, 900000 } })
        EXPECT_EQ(state.backoffMs(c.step), c.ms) << c.step;
}

TEST_F(EntryPoolStateTest, FailbackPassesGrowAlongTheBackoffList)
{
    state.markFailed(kPool, kA, 0);
    EXPECT_FALSE(state.failbackDue(kPool, 29999));
    EXPECT_TRUE(state.failbackDue(kPool, 30000));
    // The pass at 30000 moves to the second step of 60000 ms, which makes the next one due at
    // 90000.
    state.advanceBackoff(kPool, 30000);
    EXPECT_FALSE(state.failbackDue(kPool, 89999));
    EXPECT_TRUE(state.failbackDue(kPool, 90000));
    state.resetAll(90001);
    EXPECT_TRUE(state.failbackDue(kPool, 90001)) << "a reset makes the next pass due at once";
}

TEST_F(EntryPoolStateTest, ANewSnapshotKeepsTheMarksOfMembersThatStay)
{
    state.markFailed(kPool, kA, 0); // B current, A failed
    // Gives C a count that the next install has to drop together with C.
    state.recordProbeSuccess(kPool, kC, 1, false);
    install({ kA, kB, member("d.example", 1) });
    const EntryFailureTracker* t = state.tracker(kPool);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->failed.contains(kA.key()));
    EXPECT_FALSE(t->successes.contains(kC.key())) << "a member that left loses its count";
    EXPECT_EQ(current(), QStringLiteral("b.example"));
    // A has the higher priority but kept its failed mark across both installs, so C is chosen.
    install({ kA, kC });
    EXPECT_EQ(current(), QStringLiteral("c.example")) << "the current member left: the first usable one is taken";
}

TEST_F(EntryPoolStateTest, ANewUsableMemberEndsAnExhaustedKey)
{
    for (const EntryCandidate& c : { kA, kB, kC })
        state.markFailed(kPool, c, 0);
    ASSERT_TRUE(state.tracker(kPool)->detached);
    // The new member has the lowest priority and no failed mark, which makes it the one usable
    // choice. apply() already ends the detached state, before any selection.
    install({ kA, kB, kC, member("fresh", 1) });
    EXPECT_FALSE(state.tracker(kPool)->detached);
    EXPECT_EQ(current(), QStringLiteral("fresh"));
}

TEST_F(EntryPoolStateTest, PeekChangesNothingAndRecentFailuresAreTheLastTenMinutes)
{
    EXPECT_EQ(state.peekCurrent(kPool)->addr, QStringLiteral("a.example"));
    EXPECT_FALSE(state.hasTracker(kPool)) << "peeking creates no tracker";
    state.markFailed(kPool, kB, 0);
    state.markFailed(kPool, kC, 1000);
    // At 601000 the failure of B is 601 s old and falls out. That of C is exactly 600 s old and
    // still counts, so the limit is inclusive.
    EXPECT_EQ(state.recentFailures(kPool, 601000), (QSet<QString> { kC.key() }));
}

TEST_F(EntryPoolStateTest, RestoreEntryNeedsForceAndAPinForAStranger)
{
    // A stranger is an entry that is not in the installed list.
    const EntryCandidate stranger = member("x.example", 1);
    state.restoreEntry(kPool, stranger, false);
    EXPECT_EQ(current(), QStringLiteral("a.example"));
    state.restoreEntry(kPool, stranger, true);
    EXPECT_EQ(current(), QStringLiteral("a.example")) << "not pinned";
    // The pin keeps the key from selecting again, so the forced entry can stay current although
    // the list does not contain it.
    state.pin(kPool);
    state.restoreEntry(kPool, stranger, true);
    EXPECT_EQ(state.tracker(kPool)->current, stranger.key());
    EXPECT_TRUE(state.tracker(kPool)->detached);
    EXPECT_TRUE(state.isStale(kPool));
    EXPECT_FALSE(state.currentFor(kPool)) << "a stale pinned key dials nothing";
}

} // namespace
