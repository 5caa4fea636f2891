// The personal subscription store against an in-memory secure storage: the load and its
// joins and retries, the chain proxy switch, tolerant decoding with its log lines, the
// merge-restore from backup candidates and its removal notes, the write chain, adding and
// removing entries, and the start-up hooks that wait for a locked store. Virtual time.

#include "app/egress/chain_proxy_error.h"
#include "app/egress/own_sources/user_subscription_errors.h"
#include "app/egress/own_sources/user_subscription_service.h"
#include "app/storage/secure/secure_storage_adoption_deferred_error.h"
#include "app/storage/secure/secure_storage_locked_error.h"
#include "tests/egress/shanghai_time_zone.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/await_task.h"
#include "tests/support/error_message.h"
#include "tests/support/fake_user_subscription_storage.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// 2025-06-01T00:00:00Z; the virtual clock starts at 2026-01-01T00:00:00Z (1767225600000).
constexpr qint64 kJuneMs = 1748736000000;

// Builds the stored text of one entry. Members of extra are copied in last, so one with the same
// name would replace a base member. The addedAt text is not checked here, which lets a test plant
// an unreadable date.
QString entry(const QString& id, const QString& url, const QString& addedAt, const Json& extra = Json::object())
{
    Json object { { "id", id.toStdString() }, { "url", url.toStdString() }, { "addedAt", addedAt.toStdString() } };
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object[it.key()] = it.value();
    return compactJsonText(object);
}

// Joins texts that are already encoded, so a test can place a bare 1 or a string between real
// entries. Nothing is validated.
QString list(const QStringList& entries)
{
    return QLatin1Char('[') + entries.join(QLatin1Char(',')) + QLatin1Char(']');
}

// Names the same instant as kJuneMs. The removal tests depend on the two agreeing to the
// millisecond.
const QString kJune = QStringLiteral("2025-06-01T00:00:00.000Z");

// A serialized action for the tests: notes its start, waits for gate, notes its end, and
// fails when asked. A plain coroutine, so no coroutine lambda sits in a std::function.
QCoro::Task<void> step(QStringList* order, QString name, Future<void> gate, bool fail)
{
    // A QCoro task runs at once up to its first suspension, so the start is noted during the call
    // itself. The name and gate are taken by value and live in the coroutine frame, but order is a
    // plain pointer and its list must outlive the task.
    order->append(name + QStringLiteral(" start"));
    co_await gate;
    order->append(name + QStringLiteral(" end"));
    if (fail)
        throw std::runtime_error("action failed");
}

// Tells whether a future has failed with E or a type derived from it. It does not wait: a pending
// future gives false, just like a successful one or another error, so tests settle the future
// first.
template <typename E> bool failsWith(const Future<void>& future)
{
    if (!future.isReady() || !future.hasError())
        return false;
    try {
        std::rethrow_exception(future.error());
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Tests seed the fake storage, run the service on virtual time and compare what it holds in
// memory, ids(), with what reached the store, writtenIds(). The member order matters: the storage
// is built on the clock and the service on both, and destruction runs the other way round, so the
// service goes before the things it uses.
class UserSubscriptionServiceTest : public ::testing::Test {
protected:
    ShanghaiTimeZone zone;
    ScopedVirtualClock time;
    FakeUserSubscriptionStorage storage { time.clock };
    UserSubscriptionService service { storage, &time.clock };

    // Runs virtual time until the future is ready and tells whether it got there. A failed future
    // counts as ready too, so callers check hasError() separately.
    bool settle(const Future<void>& future) { return runUntilReady(time.clock, future, 10min, 1s); }
    // ASSERT_TRUE needs a void function, and on failure it leaves this helper only; the calling
    // test carries on.
    void load()
    {
        const Future<void> loading = service.ensureLoaded();
        ASSERT_TRUE(settle(loading));
        loading.result();
    }
    // Keeps the order of the list in memory, so comparisons with it also check where restored and
    // added entries land.
    QStringList ids() const
    {
        QStringList out;
        for (const UserSubscription& s : service.subscriptions())
            out.append(s.id);
        return out;
    }
    // The ids of the list as last written under "user_subscriptions"; empty when never written.
    QStringList writtenIds() const
    {
        QStringList out;
        // Walks from the newest write back, so the first match is the latest list. An empty result
        // may also mean that an empty list was written; writesOf() tells the two apart.
        for (auto it = storage.writes.crbegin(); it != storage.writes.crend(); ++it) {
            if (it->first != QLatin1String("user_subscriptions"))
                continue;
            for (const UserSubscription& s : UserSubscriptionService::decodeList(it->second))
                out.append(s.id);
            return out;
        }
        return out;
    }
    int writesOf(const char* name) const
    {
        int n = 0;
        for (const auto& write : storage.writes)
            n += write.first == QLatin1String(name) ? 1 : 0;
        return n;
    }
};

// --- loading and the switch ------------------------------------------------------------------

TEST_F(UserSubscriptionServiceTest, TheSwitchAndTheListDecideTheChainState)
{
    const QString withExit = list({ entry(QStringLiteral("a"), QStringLiteral("https://a.example"), kJune,
        Json { { "chainExitNodeKey", "k1" }, { "chainExitNodeName", "Tokyo" } }) });
    const QString emptyExit
        = list({ entry(QStringLiteral("a"), QStringLiteral("https://a.example"), kJune, Json { { "chainExitNodeKey", "" } }) });
    struct Case {
        const char* name;
        std::optional<QString> stored;
        // Three states are needed because a switch that was never stored and one that cannot be
        // read lead to different results. The switchText is used for value alone.
        enum { absent, value, unreadable } switchState;
        const char* switchText;
        bool enabled;
        bool unverified;
        QList<std::pair<QString, QString>> writes;
    };
    // A missing switch is derived from the list: an entry with a non-empty exit key turns the
    // chain on, and that answer is stored as "true". A stored "false" wins over an exit. Text that
    // is not exactly "true" or "false", such as "TRUE" or " true", counts as on but unverified, as
    // does an unreadable switch, and neither is overwritten.
    const QList<Case> cases = {
        { "nothing stored", std::nullopt, Case::absent, "", false, false, {} },
        { "exit, no switch", withExit, Case::absent, "", true, false,
            { { QStringLiteral("chain_proxy_enabled"), QStringLiteral("true") } } },
        { "empty exit key, no switch", emptyExit, Case::absent, "", false, false, {} },
        { "exit, switch false", withExit, Case::value, "false", false, false, {} },
        { "no exit, switch true", std::nullopt, Case::value, "true", true, false, {} },
        { "upper case", std::nullopt, Case::value, "TRUE", true, true, {} },
        { "leading blank", std::nullopt, Case::value, " true", true, true, {} },
        { "other text", withExit, Case::value, "1", true, true, {} },
        { "unreadable", std::nullopt, Case::unreadable, "", true, true, {} },
    };
    for (const Case& c : cases) {
        // Each case needs its own store and service, because a service that has loaded once does
        // not read the store again.
        FakeUserSubscriptionStorage store(time.clock);
        if (c.stored)
            store.put(QStringLiteral("user_subscriptions"), *c.stored);
        if (c.switchState == Case::value)
            store.put(QStringLiteral("chain_proxy_enabled"), QString::fromUtf8(c.switchText));
        if (c.switchState == Case::unreadable)
            store.putUnreadable(QStringLiteral("chain_proxy_enabled"));
        UserSubscriptionService fresh(store, &time.clock);
        const Future<void> loading = fresh.ensureLoaded();
        ASSERT_TRUE(settle(loading)) << c.name;
        EXPECT_FALSE(loading.hasError()) << c.name;
        EXPECT_TRUE(fresh.loaded()) << c.name;
        EXPECT_EQ(fresh.chainProxyEnabled(), c.enabled) << c.name;
        EXPECT_EQ(fresh.chainStateUnreadable(), c.unverified) << c.name;
        // Compares the whole write log, so an unexpected rewrite of the subscription list would
        // fail here as well as a wrong switch value.
        EXPECT_EQ(store.writes, c.writes) << c.name;
        const bool reported = !store.diagnostics.isEmpty() && store.diagnostics.first().first == QLatin1String("chain_flag_unreadable");
        EXPECT_EQ(reported, c.unverified) << c.name;
        EXPECT_EQ(store.diagnostics.size(), c.unverified ? 1 : 0) << c.name;
    }
}

TEST_F(UserSubscriptionServiceTest, AnUnreadableListLoadsEmptyAndIsNotRewritten)
{
    storage.putUnreadable(QStringLiteral("user_subscriptions"));
    load();
    EXPECT_TRUE(service.loaded());
    EXPECT_TRUE(service.subscriptions().isEmpty());
    // An unreadable list does not fail the load, unlike the read errors in later tests. Writing
    // the empty list back at this point would replace a record that may still be readable
    // elsewhere.
    EXPECT_TRUE(storage.writes.isEmpty());
}

TEST_F(UserSubscriptionServiceTest, ConcurrentCallersShareOneLoadAndLaterOnesNeedNoStore)
{
    storage.put(QStringLiteral("user_subscriptions"), list({ entry(QStringLiteral("a"), QStringLiteral("https://a.example"), kJune) }));
    // Holds the read open so that the second call arrives while the first load is still running.
    // Without the gate, the test could not tell joining a load from finding it finished.
    storage.readGate = Completer<void>();
    const Future<void> first = service.ensureLoaded();
    const Future<void> second = service.ensureLoaded();
    time.clock.advance(1s);
    EXPECT_FALSE(first.isReady());
    EXPECT_FALSE(second.isReady());
    EXPECT_FALSE(service.loaded());
    storage.readGate->complete();
    ASSERT_TRUE(settle(first));
    ASSERT_TRUE(settle(second));
    EXPECT_FALSE(first.hasError());
    EXPECT_FALSE(second.hasError());
    // One readiness call and one read for two callers show that the second joined the running load
    // and did not queue another.
    EXPECT_EQ(storage.readyCalls, 1);
    EXPECT_EQ(storage.reads.count(QStringLiteral("user_subscriptions")), 1);
    EXPECT_EQ(ids(), QStringList { QStringLiteral("a") });

    const int readsBefore = int(storage.reads.size());
    // Ready without any clock advance: once loaded, the answer comes from memory.
    const Future<void> again = service.ensureLoaded();
    EXPECT_TRUE(again.isReady());
    EXPECT_EQ(int(storage.reads.size()), readsBefore);
    EXPECT_EQ(storage.readyCalls, 1);
}

TEST_F(UserSubscriptionServiceTest, AFailedLoadReachesEveryCallerAndTheNextCallerRetries)
{
    storage.readFailures.insert(
        QStringLiteral("user_subscriptions"), std::make_exception_ptr(SecureStorageLockedError(QStringLiteral("absent_expected"))));
    // The gate keeps the failure back until both callers are waiting, so a single failed read has
    // to reach both futures.
    storage.readGate = Completer<void>();
    const Future<void> first = service.ensureLoaded();
    const Future<void> joined = service.ensureLoaded();
    time.clock.advance(1s);
    EXPECT_FALSE(joined.isReady());
    storage.readGate->complete();
    ASSERT_TRUE(settle(first));
    ASSERT_TRUE(settle(joined));
    EXPECT_TRUE(failsWith<SecureStorageLockedError>(first));
    EXPECT_TRUE(failsWith<SecureStorageLockedError>(joined));
    EXPECT_FALSE(service.loaded());
    EXPECT_EQ(storage.readyCalls, 1);

    storage.readFailures.clear();
    storage.readGate.reset();
    // This attempt fails one stage earlier, while the store is being made ready, before any list
    // is read. The fake uses up one queued failure per readiness call, so the load after it
    // succeeds without clearing anything.
    storage.readyFailures = { std::make_exception_ptr(SecureStorageAdoptionDeferredError()) };
    const Future<void> deferred = service.ensureLoaded();
    ASSERT_TRUE(settle(deferred));
    EXPECT_TRUE(failsWith<SecureStorageAdoptionDeferredError>(deferred));
    EXPECT_FALSE(service.loaded());

    load();
    EXPECT_TRUE(service.loaded());
    // Three attempts in all: the shared failure counts once, then the deferred one, then the
    // success. A failed load must not be remembered as the final result.
    EXPECT_EQ(storage.readyCalls, 3);
}

TEST_F(UserSubscriptionServiceTest, TheRequireGatesTellLoadFailuresApart)
{
    // The message carries a URL with a token on purpose, so that the check further down can show
    // that the wrapped message does not repeat it.
    storage.readFailures.insert(QStringLiteral("user_subscriptions"),
        std::make_exception_ptr(SecureStorageStateError(QStringLiteral("read failed at https://sub.example/api?token=s3cr3t"))));

    // The two gates start from the same failure but report it differently. requireLoaded() wraps
    // it in a ChainProxyError with a code, while requireListLoaded() hands on the storage error
    // itself. Both start a new load, since the one before failed.
    const Future<void> required = service.requireLoaded();
    ASSERT_TRUE(settle(required));
    ASSERT_TRUE(failsWith<ChainProxyError>(required));
    try {
        std::rethrow_exception(required.error());
    } catch (const ChainProxyError& error) {
        EXPECT_EQ(error.code(), QStringLiteral("chain_storage_unavailable"));
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("Unable to load encrypted chain-proxy state: ")))
            << error.message().toStdString();
        EXPECT_FALSE(error.message().contains(QStringLiteral("s3cr3t"))) << error.message().toStdString();
    }

    const Future<void> listRequired = service.requireListLoaded();
    ASSERT_TRUE(settle(listRequired));
    EXPECT_TRUE(failsWith<SecureStorageStateError>(listRequired)); // passed on unchanged

    // A save before a successful load is refused at once, without touching the store. The list in
    // memory is still empty then, and writing it would wipe out the stored entries.
    const Future<void> saved = service.save();
    ASSERT_TRUE(saved.isReady());
    ASSERT_TRUE(failsWith<UserSubscriptionStateError>(saved));
    EXPECT_EQ(errorMessageOf(saved), QStringLiteral("subscription list not loaded"));
    EXPECT_TRUE(storage.writes.isEmpty());

    storage.readFailures.clear();
    const Future<void> recovered = service.requireLoaded();
    ASSERT_TRUE(settle(recovered));
    EXPECT_FALSE(recovered.hasError());
}

// --- decoding --------------------------------------------------------------------------------

TEST_F(UserSubscriptionServiceTest, MalformedElementsAreSkippedAndCounted)
{
    struct Case {
        QString stored;
        QStringList ids;
        QStringList lines;
    };
    const QString good = entry(QStringLiteral("ok"), QStringLiteral("https://a.example"), kJune);
    // The number in a log line is the position in the stored array, counted from 0 with good
    // entries included: the good entry at 0 puts the bad ones at 1, 2 and 3. The summary line
    // appears only when something was skipped, and it switches between "entry" and "entries" with
    // the count. A payload that is not a list is dropped whole, with one line of its own.
    const QList<Case> cases = {
        { list({ QStringLiteral("1"), good }), { QStringLiteral("ok") },
            { QStringLiteral("[UserSubscriptionService] skipping malformed subscription entry 0: entry 0 is not a Map (int)"),
                QStringLiteral("[UserSubscriptionService] loaded 1 subscription(s), skipped 1 malformed entry") } },
        { list({ good, QStringLiteral("\"x\""), entry(QStringLiteral("late"), QStringLiteral("u"), QStringLiteral("never")),
              QStringLiteral(R"({"id":"n","url":"u","addedAt":"2025-06-01T00:00:00Z","nodeCount":2.5})") }),
            { QStringLiteral("ok") },
            { QStringLiteral("[UserSubscriptionService] skipping malformed subscription entry 1: entry 1 is not a Map (String)"),
                QStringLiteral(
                    "[UserSubscriptionService] skipping malformed subscription entry 2: \"addedAt\" is not an ISO-8601 date-time"),
                QStringLiteral("[UserSubscriptionService] skipping malformed subscription entry 3: \"nodeCount\" is not an int (double)"),
                QStringLiteral("[UserSubscriptionService] loaded 1 subscription(s), skipped 3 malformed entries") } },
        // Duplicates are the owner's business, not the decoder's.
        { list({ good, good }), { QStringLiteral("ok"), QStringLiteral("ok") }, {} },
        { QStringLiteral("{\"id\":\"a\"}"), {},
            { QStringLiteral("[UserSubscriptionService] stored payload is not a JSON list (got Map); discarding") } },
        { QString(), {}, {} },
    };
    for (const Case& c : cases) {
        AppLogCapture log;
        const QList<UserSubscription> decoded = UserSubscriptionService::decodeList(c.stored);
        QStringList got;
        for (const UserSubscription& s : decoded)
            got.append(s.id);
        EXPECT_EQ(got, c.ids) << c.stored.toStdString();
        EXPECT_EQ(log.startingWith(QStringLiteral("[UserSubscriptionService]")), c.lines) << c.stored.toStdString();
    }
}

TEST_F(UserSubscriptionServiceTest, AnUnusableWholePayloadIsDiscardedWithoutCopyingItIntoTheLog)
{
    {
        AppLogCapture log;
        // The text breaks off before the closing brace and bracket, so the parse fails after the
        // token has been read. The logged reason must describe the failure without quoting the
        // input.
        const QString broken = QStringLiteral(R"([{"id":"a","url":"https://sub.example/?token=s3cr3t")");
        EXPECT_TRUE(UserSubscriptionService::decodeList(broken).isEmpty());
        const QStringList lines = log.startingWith(QStringLiteral("[UserSubscriptionService]"));
        ASSERT_EQ(lines.size(), 1) << log.dump().toStdString();
        EXPECT_TRUE(
            lines[0].startsWith(QStringLiteral("[UserSubscriptionService] failed to decode subscriptions JSON (corrupted payload): ")));
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral("; discarding")));
        EXPECT_FALSE(lines[0].contains(QStringLiteral("s3cr3t"))) << lines[0].toStdString();
    }
    {
        // 20 MB is the most kept; one character more is discarded before parsing.
        AppLogCapture log;
        // Two brackets around 20971520 - 2 blanks make exactly 20971520 characters, a valid empty
        // list. The extra blank keeps the JSON valid, so length alone decides, and the count
        // logged is 20971521.
        const QString limit = QLatin1Char('[') + QString(20 * 1024 * 1024 - 2, QLatin1Char(' ')) + QLatin1Char(']');
        EXPECT_TRUE(UserSubscriptionService::decodeList(limit).isEmpty());
        EXPECT_TRUE(log.startingWith(QStringLiteral("[UserSubscriptionService]")).isEmpty()) << log.dump().toStdString();
        const QString over = limit + QLatin1Char(' ');
        EXPECT_TRUE(UserSubscriptionService::decodeList(over).isEmpty());
        EXPECT_EQ(log.startingWith(QStringLiteral("[UserSubscriptionService]")),
            QStringList {
                QStringLiteral("[UserSubscriptionService] stored payload exceeds 20 MB (20971521 bytes); discarding to avoid OOM") });
    }
}

TEST_F(UserSubscriptionServiceTest, ADamagedStoredListStaysUntilTheNextSave)
{
    storage.put(QStringLiteral("user_subscriptions"), QStringLiteral("not json"));
    load();
    EXPECT_TRUE(storage.writes.isEmpty());
    // The load succeeds with a damaged payload but leaves the text where it is, so merely starting
    // the program does not destroy it.
    EXPECT_EQ(storage.stored(QStringLiteral("user_subscriptions")), QStringLiteral("not json"));
}

// --- merge-restore ---------------------------------------------------------------------------

TEST_F(UserSubscriptionServiceTest, ABackupOfKnownEntriesMergesNothingAndIsConsumed)
{
    storage.put(QStringLiteral("user_subscriptions"),
        list({ entry(QStringLiteral("a"), QStringLiteral("https://a.example"), kJune),
            entry(QStringLiteral("b"), QStringLiteral(" https://b.example "), kJune) }));
    // Known by id, and by url once both are trimmed.
    const auto backup = storage.addCandidate(list({ entry(QStringLiteral("a"), QStringLiteral("https://other.example"), kJune),
        entry(QStringLiteral("c"), QStringLiteral("https://b.example  "), kJune) }));
    AppLogCapture log;
    load();
    EXPECT_EQ(ids(), (QStringList { QStringLiteral("a"), QStringLiteral("b") }));
    // Nothing new was found, so there is no write to wait for, and the backup is consumed all the
    // same; otherwise it would be compared again on later loads.
    EXPECT_TRUE(storage.writes.isEmpty());
    EXPECT_EQ(backup->consumeCalls, 1);
    EXPECT_TRUE(backup->consumed);
    EXPECT_EQ(log.startingWith(QStringLiteral("[UserSubscriptionService]")),
        QStringList { QStringLiteral("[UserSubscriptionService] Merged 0 subscription(s) back from a storage backup") });
    EXPECT_EQ(service.pendingConsumeCount(), 0);
}

TEST_F(UserSubscriptionServiceTest, EntriesRemovedSinceTheyWereAddedStayRemoved)
{
    storage.put(QStringLiteral("user_subscriptions"), list({ entry(QStringLiteral("kept"), QStringLiteral("https://k.example"), kJune) }));
    storage.addCandidate(list({
        entry(QStringLiteral("byId"), QStringLiteral("https://1.example"), kJune),
        entry(QStringLiteral("byUrl"), QStringLiteral(" https://2.example "), kJune),
        entry(QStringLiteral("removedBefore"), QStringLiteral("https://3.example"), kJune),
        entry(QStringLiteral("fresh"), QStringLiteral("https://4.example"), kJune),
    }));
    // A note covers an entry when its time is at or after addedAt, and either the id or the
    // trimmed url is enough to match. So byId (equal times) and byUrl (1 ms later) stay out,
    // removedBefore (1 ms earlier) returns, and fresh returns because the trailing blank in its
    // note's key matches no trimmed url.
    storage.removalTimes.insert(QStringLiteral("id:byId"), kJuneMs); // at addedAt: covers it
    storage.removalTimes.insert(QStringLiteral("url:https://2.example"), kJuneMs + 1);
    storage.removalTimes.insert(QStringLiteral("id:removedBefore"), kJuneMs - 1); // re-added later
    storage.removalTimes.insert(QStringLiteral("url:https://4.example "), kJuneMs + 1); // another url
    AppLogCapture log;
    load();
    const QStringList expected { QStringLiteral("kept"), QStringLiteral("removedBefore"), QStringLiteral("fresh") };
    EXPECT_EQ(ids(), expected);
    EXPECT_EQ(writtenIds(), expected);
    // Both survivors of one candidate go into a single write.
    EXPECT_EQ(writesOf("user_subscriptions"), 1);
    // Entries held out by a matching note are settled for good, so they do not keep the backup
    // alive. Compare the test with lost notes, where the candidate is kept.
    EXPECT_TRUE(storage.candidates.first()->consumed);
    EXPECT_TRUE(log.messages().contains(QStringLiteral("[UserSubscriptionService] Merged 2 subscription(s) back from a storage backup")));
}

TEST_F(UserSubscriptionServiceTest, OnlyTheFirstRestoredExitSurvivesAndItTurnsTheChainOn)
{
    const Json exitOf = Json { { "chainExitNodeKey", "k1" }, { "chainExitNodeName", "Tokyo" } };
    storage.addCandidate(list({ entry(QStringLiteral("first"), QStringLiteral("https://1.example"), kJune, exitOf),
        entry(QStringLiteral("second"), QStringLiteral("https://2.example"), kJune,
            Json { { "chainExitNodeKey", "k2" }, { "chainExitNodeName", "Osaka" } }) }));
    // The third exit sits in a separate candidate, which shows that the limit of one exit spans
    // the whole merge and not just one backup. The later entries are still restored, only without
    // their exit.
    storage.addCandidate(
        list({ entry(QStringLiteral("third"), QStringLiteral("https://3.example"), kJune, Json { { "chainExitNodeKey", "k3" } }) }));
    load();
    ASSERT_EQ(ids(), (QStringList { QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third") }));
    EXPECT_EQ(service.subscriptions()[0].chainExitNodeKey, QStringLiteral("k1"));
    EXPECT_EQ(service.subscriptions()[0].chainExitNodeName, QStringLiteral("Tokyo"));
    for (int i : { 1, 2 }) {
        EXPECT_EQ(service.subscriptions()[i].chainExitNodeKey, std::nullopt) << i;
        EXPECT_EQ(service.subscriptions()[i].chainExitNodeName, std::nullopt) << i;
    }
    // The merge ran before the switch was read: the restored exit means chain proxy on.
    EXPECT_TRUE(service.chainProxyEnabled());
    EXPECT_EQ(storage.stored(QStringLiteral("chain_proxy_enabled")), QStringLiteral("true"));
    // The surplus exit is removed before the list is written, so the stored form agrees with the
    // one in memory.
    EXPECT_FALSE(storage.stored(QStringLiteral("user_subscriptions"))->contains(QStringLiteral("k2")));
}

TEST_F(UserSubscriptionServiceTest, EntriesARemovalUnderAForeignKeyMayCoverAreHeldBack)
{
    storage.addCandidate(list({ entry(QStringLiteral("covered"), QStringLiteral("https://1.example"), kJune),
        entry(QStringLiteral("newer"), QStringLiteral("https://2.example"), QStringLiteral("2025-06-01T00:00:00.001Z")) }));
    // The names in these notes cannot be read, so time is all there is to go by: an entry added at
    // or before the latest lost removal might be the removed one. "covered" has exactly that time
    // and is held, while "newer", 1 ms later, cannot be meant and is restored.
    storage.lostRemovalTime = kJuneMs;
    storage.lostNotes = 2;
    AppLogCapture log;
    load();
    EXPECT_EQ(ids(), QStringList { QStringLiteral("newer") });
    EXPECT_EQ(writtenIds(), QStringList { QStringLiteral("newer") });
    EXPECT_EQ(storage.candidates.first()->consumeCalls, 0); // kept for a process that holds the key
    EXPECT_EQ(storage.notes, QStringList { QStringLiteral("merge_held[user_subscriptions]") });
    ASSERT_EQ(storage.diagnostics.size(), 1);
    EXPECT_EQ(storage.diagnostics[0].first, QStringLiteral("merge_held"));
    // The two numbers count different things: entries is how many were held back, here 1, and
    // notes is how many removal notes were lost, here 2.
    EXPECT_EQ(compactJsonText(storage.diagnostics[0].second), QStringLiteral(R"({"key":"user_subscriptions","entries":1,"notes":2})"));
    EXPECT_EQ(log.startingWith(QStringLiteral("[UserSubscriptionService]")),
        QStringList {
            QStringLiteral("[UserSubscriptionService] Merge-restore held 1 entr(ies): removals were noted under a storage key this "
                           "process does not hold") });
}

TEST_F(UserSubscriptionServiceTest, AFailedConsumeIsRetriedBeforeTheNextWrite)
{
    // The last argument sets how the candidate answers a consume: false refuses quietly, and no
    // value makes it throw. Both outcomes leave it pending, but just the throw is logged, hence
    // the single failure line below.
    const auto refused = storage.addCandidate(list({ entry(QStringLiteral("a"), QStringLiteral("https://1.example"), kJune) }), false);
    const auto throwing
        = storage.addCandidate(list({ entry(QStringLiteral("b"), QStringLiteral("https://2.example"), kJune) }), std::nullopt);
    AppLogCapture log;
    load();
    EXPECT_EQ(ids(), (QStringList { QStringLiteral("a"), QStringLiteral("b") }));
    EXPECT_EQ(service.pendingConsumeCount(), 2);
    // The second candidate's write already retried the first one's consume.
    EXPECT_EQ(refused->consumeCalls, 2);
    EXPECT_EQ(throwing->consumeCalls, 1);
    EXPECT_EQ(log.count(QStringLiteral("[UserSubscriptionService] Merge-restore consume failed: ")), 1);
    EXPECT_EQ(log.count(QStringLiteral("[UserSubscriptionService] Merged 1 subscription(s) back from a storage backup")), 2);

    // The next write retries both; the one that refuses again stays pending.
    UserSubscription added;
    added.id = QStringLiteral("c");
    added.url = QStringLiteral("https://3.example");
    added.addedAtMicros = time.clock.wallNowMicros();
    throwing->consumeResult = true;
    const Future<void> adding = service.addSubscription(added);
    ASSERT_TRUE(settle(adding));
    EXPECT_FALSE(adding.hasError());
    // The write for the new entry retries the pending consumes once: refused goes from 2 calls to
    // 3 and throwing from 1 to 2. The latter now succeeds, which takes the pending count from 2 to
    // 1.
    EXPECT_EQ(refused->consumeCalls, 3);
    EXPECT_EQ(throwing->consumeCalls, 2);
    EXPECT_TRUE(throwing->consumed);
    EXPECT_EQ(service.pendingConsumeCount(), 1);

    refused->consumeResult = true;
    // A save with an unchanged list is still a write, so it also retries what is pending.
    const Future<void> saving = service.save();
    ASSERT_TRUE(settle(saving));
    EXPECT_TRUE(refused->consumed);
    EXPECT_EQ(service.pendingConsumeCount(), 0);
}

TEST_F(UserSubscriptionServiceTest, LookupWriteAndParseFailuresLeaveTheBackupForLater)
{
    {
        // A failed write keeps the merged entries in memory but not the candidate's consume.
        storage.failWritesOf.insert(QStringLiteral("user_subscriptions"));
        // An object where a list is expected yields no entries and is not consumed, and it does
        // not stop the merge from going on to the next candidate.
        const auto notArray = storage.addCandidate(QStringLiteral("{\"id\":\"x\"}"));
        const auto backup = storage.addCandidate(list({ entry(QStringLiteral("a"), QStringLiteral("https://1.example"), kJune) }));
        AppLogCapture log;
        load();
        EXPECT_EQ(ids(), QStringList { QStringLiteral("a") });
        // Consuming has to follow a successful write. Had the backup been consumed here, the entry
        // would exist in memory alone and be lost at exit.
        EXPECT_EQ(backup->consumeCalls, 0);
        EXPECT_EQ(notArray->consumeCalls, 0);
        EXPECT_EQ(log.startingWith(QStringLiteral("[UserSubscriptionService] Merge-restore write failed: ")).size(), 1)
            << log.dump().toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("Merged ")));
    }
    {
        FakeUserSubscriptionStorage store(time.clock);
        store.addCandidate(list({ entry(QStringLiteral("a"), QStringLiteral("https://1.example"), kJune) }));
        // A failure while backups are being looked up does not fail the load. It ends normally
        // without the backup's entries, leaves one log line free of the token, and the candidate
        // stays for a later attempt.
        store.settledFailure
            = std::make_exception_ptr(SecureStorageStateError(QStringLiteral("record unreadable at https://x.example/?token=s3cr3t")));
        UserSubscriptionService fresh(store, &time.clock);
        AppLogCapture log;
        const Future<void> loading = fresh.ensureLoaded();
        ASSERT_TRUE(settle(loading));
        EXPECT_FALSE(loading.hasError());
        EXPECT_TRUE(fresh.subscriptions().isEmpty());
        const QStringList lines = log.startingWith(QStringLiteral("[UserSubscriptionService] Backup lookup failed: "));
        ASSERT_EQ(lines.size(), 1) << log.dump().toStdString();
        EXPECT_FALSE(lines[0].contains(QStringLiteral("s3cr3t")));
        EXPECT_EQ(store.candidates.first()->consumeCalls, 0);
    }
}

// --- the write chain and the background merge ------------------------------------------------

TEST_F(UserSubscriptionServiceTest, SerializedActionsRunOneAfterAnotherWhateverTheirOutcome)
{
    Completer<void> firstGate;
    QStringList order;
    // The first action fails on purpose: its error must reach its own future but not break the
    // chain for the action queued behind it. The captured copy of the gate shares its state with
    // the original, so completing that one releases the action.
    const Future<void> one
        = service.serialized<void>([&order, firstGate] { return step(&order, QStringLiteral("first"), firstGate.future(), true); });
    const Future<void> two
        = service.serialized<void>([&order] { return step(&order, QStringLiteral("second"), Future<void>::ready(), false); });
    // The second action's own gate is already open, so the chain alone can be holding it back
    // here.
    EXPECT_EQ(order, QStringList { QStringLiteral("first start") });
    firstGate.complete();
    ASSERT_TRUE(settle(two));
    EXPECT_EQ(order,
        (QStringList {
            QStringLiteral("first start"), QStringLiteral("first end"), QStringLiteral("second start"), QStringLiteral("second end") }));
    ASSERT_TRUE(one.isReady());
    EXPECT_TRUE(one.hasError());
    EXPECT_FALSE(two.hasError());
}

TEST_F(UserSubscriptionServiceTest, TheBackgroundMergeWaitsForThePendingWriteAndTheChain)
{
    // The load runs before any candidate exists, so whatever is merged later must come from the
    // background merge.
    load();
    const auto backup = storage.addCandidate(list({ entry(QStringLiteral("a"), QStringLiteral("https://1.example"), kJune) }));
    storage.pendingWriteGate = Completer<void>();
    const Future<void> merging = service.backgroundMergeRestore();
    time.clock.advance(5s);
    EXPECT_EQ(storage.pendingWriteCalls, 1);
    EXPECT_FALSE(merging.isReady());
    EXPECT_EQ(backup->consumeCalls, 0);

    // An action queued before the write settles runs first; the merge waits for it.
    Completer<void> chainGate;
    QStringList order;
    const Future<void> held
        = service.serialized<void>([&order, chainGate] { return step(&order, QStringLiteral("held"), chainGate.future(), false); });
    storage.pendingWriteGate.complete();
    // Gives the merge time to go wrong: if it did not wait for the held action, the consume would
    // already have happened when it is checked below.
    time.clock.advance(5s);
    EXPECT_FALSE(merging.isReady());
    EXPECT_EQ(backup->consumeCalls, 0);
    chainGate.complete();
    ASSERT_TRUE(settle(merging));
    EXPECT_FALSE(merging.hasError());
    EXPECT_TRUE(backup->consumed);
    EXPECT_EQ(ids(), QStringList { QStringLiteral("a") });
    EXPECT_TRUE(held.isReady());
}

TEST_F(UserSubscriptionServiceTest, TheBackgroundMergeNeverFails)
{
    // The store fails before a merge can begin. The error must end as one log line and not in the
    // future, and the path in its message must not show the user's directory name.
    storage.readyFailures = { std::make_exception_ptr(SecureStorageStateError(QStringLiteral("key at /home/alice/keys unusable"))) };
    AppLogCapture log;
    const Future<void> merging = service.backgroundMergeRestore();
    ASSERT_TRUE(settle(merging));
    EXPECT_FALSE(merging.hasError());
    const QStringList lines = log.startingWith(QStringLiteral("[UserSubscriptionService] Background merge-restore skipped: "));
    ASSERT_EQ(lines.size(), 1) << log.dump().toStdString();
    EXPECT_FALSE(lines[0].contains(QStringLiteral("alice"))) << lines[0].toStdString();
}

// --- adding and removing ---------------------------------------------------------------------

TEST_F(UserSubscriptionServiceTest, AnAddLoadsFirstAndAppendsAtTheEnd)
{
    // The test does not call load() itself. The add has to do so first, or its write would hold
    // the new entry alone and drop "a" from the store.
    storage.put(QStringLiteral("user_subscriptions"), list({ entry(QStringLiteral("a"), QStringLiteral("https://1.example"), kJune) }));
    UserSubscription added;
    added.id = QStringLiteral("chain-1767225600000000");
    added.url = QStringLiteral("https://2.example");
    added.addedAtMicros = time.clock.wallNowMicros();
    const Future<void> adding = service.addSubscription(added);
    ASSERT_TRUE(settle(adding));
    EXPECT_FALSE(adding.hasError());
    EXPECT_EQ(ids(), (QStringList { QStringLiteral("a"), QStringLiteral("chain-1767225600000000") }));
    ASSERT_EQ(storage.writes.size(), 1);
    // Matching the end of the text, closing bracket included, shows that the new entry comes last.
    // The clock stands at midnight UTC, which is stored as 08:00 local time.
    EXPECT_TRUE(storage.writes[0].second.endsWith(
        QStringLiteral(R"({"id":"chain-1767225600000000","url":"https://2.example","name":"","addedAt":"2026-01-01T08:00:00.000",)"
                       R"("lastUpdatedAt":null,"nodeCount":0}])")))
        << storage.writes[0].second.toStdString();
}

TEST_F(UserSubscriptionServiceTest, ARemovalIsNotedForEveryCopyBeforeTheEntriesGo)
{
    // Two entries share the id; the second was added "after now" by a clock that ran back.
    storage.put(QStringLiteral("user_subscriptions"),
        list({ entry(QStringLiteral("x"), QStringLiteral(" https://1.example "), kJune),
            entry(QStringLiteral("keep"), QStringLiteral("https://2.example"), kJune),
            entry(QStringLiteral("x"), QStringLiteral("https://3.example"), QStringLiteral("2026-02-01T00:00:00.000Z")) }));
    load();
    const Future<void> removing = service.removeSubscription(QStringLiteral("x"));
    ASSERT_TRUE(settle(removing));
    EXPECT_FALSE(removing.hasError());
    ASSERT_EQ(storage.removalNotes.size(), 4);
    // Every copy gets two notes, one for its id and one for its trimmed url, at the later of now
    // and its own addedAt. For the first copy now wins, 1767225600000. The second was added 31
    // days ahead, so its notes carry 1769904000000; with the current time they would not cover it,
    // and a backup could bring it back.
    const std::pair<QString, qint64> expected[] = {
        { QStringLiteral("id:x"), 1767225600000 },
        { QStringLiteral("url:https://1.example"), 1767225600000 },
        { QStringLiteral("id:x"), 1769904000000 },
        { QStringLiteral("url:https://3.example"), 1769904000000 },
    };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(storage.removalNotes[i].name, QStringLiteral("user_subscriptions")) << i;
        EXPECT_EQ(storage.removalNotes[i].key, expected[i].first) << i;
        EXPECT_EQ(storage.removalNotes[i].atMs, expected[i].second) << i;
    }
    EXPECT_EQ(ids(), QStringList { QStringLiteral("keep") });
    EXPECT_EQ(writtenIds(), QStringList { QStringLiteral("keep") });

    // A backup from before the removal does not bring either copy back.
    storage.addCandidate(list({ entry(QStringLiteral("x"), QStringLiteral("https://1.example"), kJune),
        entry(QStringLiteral("x"), QStringLiteral("https://3.example"), QStringLiteral("2026-02-01T00:00:00.000Z")) }));
    // The notes made by the removal are what the merge consults here. Those of the second copy
    // equal its addedAt, and equal times count as covered, so neither copy returns.
    const Future<void> merging = service.backgroundMergeRestore();
    ASSERT_TRUE(settle(merging));
    EXPECT_EQ(ids(), QStringList { QStringLiteral("keep") });
    EXPECT_TRUE(storage.candidates.last()->consumed);
}

TEST_F(UserSubscriptionServiceTest, AFailedRemovalNoteRemovesNothing)
{
    storage.put(QStringLiteral("user_subscriptions"), list({ entry(QStringLiteral("x"), QStringLiteral("https://1.example"), kJune) }));
    load();
    // The note is written before the list changes. If it fails, the removal stops with the storage
    // error and the entry stays in memory and in the store, since removing it without a note would
    // let an old backup restore it.
    storage.noteFailure = std::make_exception_ptr(SecureStorageStateError(QStringLiteral("secure storage has no write key")));
    const Future<void> removing = service.removeSubscription(QStringLiteral("x"));
    ASSERT_TRUE(settle(removing));
    EXPECT_EQ(errorMessageOf(removing), QStringLiteral("secure storage has no write key"));
    EXPECT_EQ(ids(), QStringList { QStringLiteral("x") });
    EXPECT_TRUE(storage.writes.isEmpty());
}

// --- start-up hooks --------------------------------------------------------------------------

TEST_F(UserSubscriptionServiceTest, AfterUnlockWaitsInBoundedStepsUntilTheStoreOpens)
{
    storage.lock();
    const Future<void> loading = service.ensureLoadedAfterUnlock();
    // Waits start at 0, 60 and 120 s, so after 150 s the third is still running and three are
    // recorded. While the store is locked the load is not even tried, hence no readiness call.
    time.clock.advance(150s);
    EXPECT_FALSE(loading.isReady());
    EXPECT_EQ(storage.readyCalls, 0);
    EXPECT_EQ(storage.unlockWaits, (QList<Duration> { 60s, 60s, 60s }));
    storage.unlock();
    ASSERT_TRUE(settle(loading));
    EXPECT_FALSE(loading.hasError());
    EXPECT_TRUE(service.loaded());
}

TEST_F(UserSubscriptionServiceTest, AfterUnlockRetriesLockedAndDeferredLoadsAndPassesOtherErrors)
{
    // Each readiness call uses up one of the three failures and the fourth succeeds, which
    // accounts for the four calls.
    storage.readyFailures = { std::make_exception_ptr(SecureStorageLockedError(QStringLiteral("absent_expected"))),
        std::make_exception_ptr(SecureStorageAdoptionDeferredError()),
        std::make_exception_ptr(SecureStorageLockedError(QStringLiteral("x"))) };
    const Future<void> loading = service.ensureLoadedAfterUnlock();
    ASSERT_TRUE(settle(loading));
    EXPECT_FALSE(loading.hasError());
    EXPECT_TRUE(service.loaded());
    EXPECT_EQ(storage.readyCalls, 4);
    // Only the deferred error waits at this gate, once and for up to 60 s; the two locked errors
    // are retried without it.
    EXPECT_EQ(storage.sealGateWaits, QList<Duration> { 60s });

    FakeUserSubscriptionStorage store(time.clock);
    // The locked error is retried, but the state error on the second call ends the wait and
    // reaches the caller with its text unchanged, so a store that is broken rather than locked
    // does not loop forever.
    store.readyFailures = { std::make_exception_ptr(SecureStorageLockedError(QStringLiteral("x"))),
        std::make_exception_ptr(SecureStorageStateError(QStringLiteral("secure storage key state unstable"))) };
    UserSubscriptionService fresh(store, &time.clock);
    const Future<void> failing = fresh.ensureLoadedAfterUnlock();
    ASSERT_TRUE(settle(failing));
    EXPECT_EQ(errorMessageOf(failing), QStringLiteral("secure storage key state unstable"));
    EXPECT_EQ(store.readyCalls, 2);
    EXPECT_FALSE(fresh.loaded());
}

} // namespace
