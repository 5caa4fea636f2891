/*
 * Tests how the subscription service finds its source, downloads and parses it, and decides which
 * cached nodes may be used. The fixture runs the real service and session cache over fake storage
 * and preferences, with scripted sources and HTTP replies, and a virtual clock drives lifetimes
 * and back-off. Tests usually fetch, then change one thing such as the account, the airport, the
 * time or a reply, and fetch again, looking at the memory slots, the stored snapshot and the call
 * counters. The last tests cover the real worker thread, the URL policy and the back-off schedule
 * on their own.
 */
#include "app/api/scoped_identity_storage.h"
#include "app/nodes/node_subscription_service.h"
#include "app/nodes/subscription_access_exception.h"
#include "app/nodes/subscription_fetch_superseded.h"
#include "app/storage/secure/identity_journal_rules.h"
#include "app/storage/session_cache.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QRegularExpression>

#include <deque>

namespace {

const QString kTenant = QStringLiteral("AIRPORT_3B71E9D04A62");
const QString kDevice = QStringLiteral("dev-1");
const QString kPanel = QStringLiteral("https://panel.example");
const QString kSubUrl = QStringLiteral("https://panel.example/api/v1/client/subscribe?flag=clash");
const char kSnapshot[] = "subscription_nodes_snapshot";

// Two usable links, one per protocol, with the first one's credentials in Base64. Most
// expectations of 2 nodes in the tests below come from this text.
QString links()
{
    return QStringLiteral("ss://%1@127.0.0.1:8388#one\ntrojan://pw@127.0.0.1:443?sni=localhost#two\n")
        .arg(QString::fromLatin1(QByteArray("aes-256-gcm:secret").toBase64()));
}

// Carries the links inside the source itself, so a fetch from it needs no HTTP request.
QString rawSource()
{
    return QStringLiteral("tarn-v2-raw://") + QString::fromLatin1(links().toUtf8().toBase64());
}

// Gives the hash as 64 lower-case hex digits, the form in which the snapshot records the session
// token.
QString sha256Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

struct Request {
    QString url;
    HttpHeaders headers;
    // Compares names exactly, including case, so a test must spell a header just as the service
    // sends it. An absent header gives an empty result, which differs from an empty value.
    std::optional<QString> header(const QString& name) const
    {
        for (const auto& [key, value] : headers)
            if (key == name)
                return value;
        return std::nullopt;
    }
};

class NodeSubscriptionServiceTest : public VirtualTimeTest {
protected:
    // The draw function reads ttlDraw, which is declared after sessions, so it may only be called
    // once the fixture is fully built. The device id and the identity are stored here because the
    // service looks for them during a fetch.
    NodeSubscriptionServiceTest()
        : sessions(SessionCache::Dependencies { &clock(), [this](qint64 bound) { return ttlDraw.value_or(bound / 2); }, {} })
    {
        storage.put(QStringLiteral("device_id"), kDevice);
        setIdentity(QStringLiteral("acct-1"), QStringLiteral("tok-1"));
        build();
    }

    // Replaces the stored bundle by one with a single record, filed under the key for this airport
    // and device. Empty strings are allowed and give the unusable identities that some tests need.
    void setIdentity(const QString& owner, const QString& token)
    {
        Json record = { { "airport", kTenant.toStdString() }, { "device", kDevice.toStdString() }, { "account_owner", owner.toStdString() },
            { "session_token", token.toStdString() } };
        Json entries = Json::object();
        entries[IdentityJournalRules::scopeKey(kTenant, kDevice).toStdString()] = record;
        storage.putJson(
            QString::fromLatin1(ScopedIdentityStorage::keyBundleSlot), Json { { "storage_version", 2 }, { "entries", entries } });
    }

    // Creates a new service over the same session cache, storage and preferences. Tests call it
    // again to drop what the service remembers itself, for example that the snapshot was already
    // loaded, while keeping the stored data.
    void build()
    {
        NodeSubscriptionService::Dependencies deps;
        // The service holds plain pointers to fixture members and callbacks that capture the
        // fixture, so it must be destroyed before them.
        deps.sessions = &sessions;
        deps.storage = &storage;
        deps.clock = &clock();
        // Asked at call time, so a test can switch the airport under a living service.
        deps.airportId = [this] { return airport; };
        deps.transportMode = QStringLiteral("v3-required");
        deps.rawSubscriptionSource = [this](bool force) -> QCoro::Task<QString> {
            ++sourceCalls;
            forcedSourceCalls += force ? 1 : 0;
            // Holding comes before the scripted failure and the normal answer. The completer kept
            // in the list and the local one stand for the same future, so completing the former
            // resumes this coroutine.
            if (holdSource) {
                Completer<QString> pending;
                heldSources.push_back(pending);
                co_return co_await pending.future();
            }
            if (sourceFailure)
                std::rethrow_exception(sourceFailure);
            co_return QString(source);
        };
        // Takes its arguments by value because a coroutine can go on after the caller's own
        // strings are gone. Requests are recorded in order and replies are used up in order.
        deps.httpGet = [this](QString url, HttpHeaders headers) -> QCoro::Task<TetherResponse> {
            requests.push_back({ url, headers });
            // A request the test did not plan for gets status 500, so it shows up as a failed
            // download and not as a crash on an empty queue.
            if (replies.empty())
                co_return TetherResponse { 500, QString(), {} };
            TetherResponse reply = replies.front();
            replies.pop_front();
            co_return reply;
        };
        deps.readPanelCookie = [this]() -> QCoro::Task<std::optional<QString>> { co_return std::optional<QString>(cookie); };
        deps.writePanelCookie = [this](std::optional<QString> value) -> QCoro::Task<void> {
            cookie = value;
            // Counts writes separately from the value, so that writing the same cookie again would
            // be noticed.
            ++cookieWrites;
            co_return;
        };
        deps.panelOrigin = [] { return std::optional<QString>(kPanel); };
        deps.preferences = [this] { return Future<std::shared_ptr<PreferencesStore>>::ready(prefs); };
        // A fixed draw of 0.5 makes each back-off wait half of its step, which gives the tests
        // exact seconds to expect.
        deps.random = [] { return 0.5; };
        // Parses on the calling thread and returns a ready future. The counter tells whether a
        // parse was asked for, even when the result would be empty either way.
        deps.parseInWorker = [this](QString text) {
            ++workerParses;
            if (workerFails)
                return Future<QList<ServerNode>>::failed(std::make_exception_ptr(std::runtime_error("worker died")));
            return Future<QList<ServerNode>>::ready(parseContentForWorker(text));
        };
        service = std::make_unique<NodeSubscriptionService>(deps);
    }

    // Moves the virtual clock until the future is ready, then returns its value or rethrows its
    // failure. The check is an EXPECT because an ASSERT cannot be used in a function that returns
    // a value.
    template <typename T> T run(Future<T> future)
    {
        EXPECT_TRUE(runUntilReady(clock(), future)) << "did not finish";
        return future.result();
    }
    template <typename T> T run(QCoro::Task<T> task) { return run(toFuture(std::move(task))); }
    QList<ServerNode> fetch(bool force = false) { return run(service->fetchNodes(force)); }
    // The failure of a fetch.
    std::exception_ptr failedFetch(bool force = false)
    {
        // Keeps the failure as a value instead of throwing it, and gives null when the fetch
        // succeeded, so callers have to check for null first.
        const Future<QList<ServerNode>> f = service->fetchNodes(force);
        EXPECT_TRUE(runUntilReady(clock(), f));
        return f.hasError() ? f.error() : nullptr;
    }
    static QString messageOf(const std::exception_ptr& error)
    {
        // Rethrowing is the way to look inside an exception pointer. Anything that is not an
        // AppError gives a fixed text, which makes a comparison fail readably.
        try {
            std::rethrow_exception(error);
        } catch (const AppError& e) {
            return e.message();
        } catch (...) {
        }
        return QStringLiteral("(not an AppError)");
    }
    // Builds a 200 reply with header names in lower case, as the service looks them up. An etag or
    // cookie that is not passed is left out altogether.
    static TetherResponse ok(
        const QString& body, std::optional<QString> etag = std::nullopt, std::optional<QString> setCookie = std::nullopt)
    {
        TetherResponse r { 200, body, {} };
        if (etag)
            r.headers.insert(QStringLiteral("etag"), *etag);
        if (setCookie)
            r.headers.insert(QStringLiteral("set-cookie"), *setCookie);
        return r;
    }
    // Reads the stored text directly, past the service, so a check does not itself trigger a load.
    // Text that is not JSON would make this throw.
    std::optional<Json> snapshot() const
    {
        const std::optional<QString> text = storage.raw(QString::fromLatin1(kSnapshot));
        if (!text)
            return std::nullopt;
        return Json::parse(text->toStdString());
    }
    void putSnapshot(const Json& document) { storage.put(QString::fromLatin1(kSnapshot), toQString(compactJsonStd(document))); }
    // A snapshot that matches the current identity and time. The content is plain text here
    // although the service writes Base64, and the node list is empty, so nodes read from it come
    // from parsing the content.
    Json snapshotDocument(int version = 2)
    {
        Json d = { { "v", version }, { "airport_id", kTenant.toStdString() }, { "account_owner", "acct-1" },
            { "device_id", kDevice.toStdString() }, { "token_sha256", sha256Hex(QStringLiteral("tok-1")).toStdString() },
            { "cached_at", clock().wallNow().toUTC().toString(Qt::ISODateWithMs).toStdString() }, { "content", links().toStdString() },
            { "nodes", Json::array() } };
        return d;
    }

    SessionCache sessions;
    // The lifetime draw of the memory slots: half the jitter (a 30 minute lifetime) unless set.
    std::optional<qint64> ttlDraw;
    FakeSecureStorage storage;
    std::shared_ptr<FakePreferencesStore> prefs = std::make_shared<FakePreferencesStore>();
    QString airport = kTenant;
    // Unless a test sets an HTTPS source, fetches take the raw route and the replies queue is not
    // touched.
    QString source = rawSource();
    std::exception_ptr sourceFailure;
    bool holdSource = false;
    std::vector<Completer<QString>> heldSources;
    int sourceCalls = 0;
    int forcedSourceCalls = 0;
    std::deque<TetherResponse> replies;
    std::vector<Request> requests;
    std::optional<QString> cookie = QStringLiteral("panel_session=first");
    int cookieWrites = 0;
    bool workerFails = false;
    int workerParses = 0;
    // Declared last so that it is destroyed first, while the members it points to still exist.
    std::unique_ptr<NodeSubscriptionService> service;
};

// --- raw sources, caches and the snapshot ------------------------------------------------------

TEST_F(NodeSubscriptionServiceTest, ARawSourceIsParsedCachedAndSnapshottedButNeverPersisted)
{
    // Must exist before the fetch, since it is there to catch the messages the fetch logs.
    AppLogCapture log;
    const QList<ServerNode> nodes = fetch();
    ASSERT_EQ(nodes.size(), 2);
    EXPECT_EQ(nodes[0].name(), QStringLiteral("one"));
    EXPECT_EQ(nodes[1].protocol(), QStringLiteral("trojan"));
    EXPECT_EQ(sessions.nodes<QList<ServerNode>>()->size(), 2);
    EXPECT_EQ(sessions.subscriptionUrl(), rawSource());
    // A raw source is decoded on the spot, so nothing is downloaded.
    EXPECT_TRUE(requests.empty());

    const std::optional<Json> doc = snapshot();
    ASSERT_TRUE(doc.has_value());
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc->items())
        keys.push_back(key);
    // Compares the keys as a list, so their order in the stored document is fixed too.
    EXPECT_EQ(keys,
        (std::vector<std::string> { "v", "airport_id", "account_owner", "device_id", "token_sha256", "cached_at", "content", "nodes" }));
    EXPECT_EQ((*doc)["v"], 2);
    EXPECT_EQ((*doc)["account_owner"], "acct-1");
    EXPECT_EQ((*doc)["token_sha256"], sha256Hex(QStringLiteral("tok-1")).toStdString());
    // The trailing Z shows that the time is written in UTC.
    EXPECT_TRUE(QString::fromStdString((*doc)["cached_at"].get<std::string>()).endsWith(QLatin1Char('Z')));
    // The body is stored as Base64 of its UTF-8 text, next to the two nodes already parsed from
    // it.
    EXPECT_EQ((*doc)["content"], links().toUtf8().toBase64().toStdString());
    EXPECT_EQ((*doc)["nodes"].size(), 2u);

    // The raw source contains the credentials themselves, so it stays out of the ordinary
    // preferences; the nodes go only to secure storage.
    EXPECT_FALSE(prefs->contains(QStringLiteral("cached_subscription_url")));
    EXPECT_EQ(
        log.count(QStringLiteral("[Sub] subscription URL is sensitive or not HTTPS; skipping disk persistence (memory cache only)")), 1);
    // Fresh memory answers the next call without asking anyone.
    EXPECT_EQ(fetch().size(), 2);
    EXPECT_EQ(sourceCalls, 1);
}

TEST_F(NodeSubscriptionServiceTest, ARawSourceWithoutNodesReturnsEmptyAndStoresNothing)
{
    // Valid Base64 whose text has no links in it: decoding succeeds and only the parse comes out
    // empty.
    source = QStringLiteral("tarn-v2-raw://") + QString::fromLatin1(QByteArray("nothing usable here").toBase64());
    EXPECT_TRUE(fetch().isEmpty());
    // An empty list is not cached, so a body without nodes can neither replace good data nor count
    // as a fresh answer.
    EXPECT_FALSE(sessions.nodes<QList<ServerNode>>().has_value());
    EXPECT_FALSE(snapshot().has_value());
}

TEST_F(NodeSubscriptionServiceTest, ConcurrentCallsShareOneFetchAndAForcedCallFollowsIt)
{
    holdSource = true;
    // The second call joins the fetch already under way. The forced one must not settle for its
    // result, since that fetch was not forced, so it waits and then asks the source itself.
    const Future<QList<ServerNode>> a = service->fetchNodes();
    const Future<QList<ServerNode>> b = service->fetchNodes();
    const Future<QList<ServerNode>> forced = service->fetchNodes(true);
    // Lets the started coroutines run as far as the held source.
    QCoreApplication::processEvents();
    EXPECT_EQ(sourceCalls, 1);
    ASSERT_EQ(heldSources.size(), 1u);
    heldSources[0].complete(rawSource());
    EXPECT_EQ(run(a).size(), 2);
    EXPECT_EQ(run(b).size(), 2);
    QCoreApplication::processEvents();
    // An ASSERT, because the second held source is indexed just below.
    ASSERT_EQ(sourceCalls, 2);
    EXPECT_EQ(forcedSourceCalls, 1);
    heldSources[1].complete(rawSource());
    EXPECT_EQ(run(forced).size(), 2);
}

TEST_F(NodeSubscriptionServiceTest, AnAirportChangeClearsEveryCacheBeforeTheNextFetch)
{
    fetch();
    ASSERT_TRUE(snapshot().has_value());
    airport = QStringLiteral("AIRPORT_OTHER");
    // Read after the switch but before the next fetch, which shows that the fetch notices the
    // change and not the setter.
    const qint64 epoch = service->fetchEpoch();
    holdSource = true;
    const Future<QList<ServerNode>> next = service->fetchNodes();
    // The new source is still held at this point, so the empty caches seen below are due to the
    // switch and not to the new result.
    QCoreApplication::processEvents();
    EXPECT_GT(service->fetchEpoch(), epoch);
    EXPECT_FALSE(snapshot().has_value());
    EXPECT_FALSE(sessions.nodesAnyAge<QList<ServerNode>>().has_value());
    EXPECT_EQ(sourceCalls, 2);
    heldSources.back().complete(rawSource());
    run(next);
}

TEST_F(NodeSubscriptionServiceTest, AFetchOvertakenByACacheClearStoresNothing)
{
    holdSource = true;
    const Future<QList<ServerNode>> f = service->fetchNodes();
    QCoreApplication::processEvents();
    // The clear happens while the source is still pending. The fetch learns of it only when it
    // resumes, and must then drop what it received.
    run(service->clearCache());
    heldSources[0].complete(rawSource());
    EXPECT_TRUE(runUntilReady(clock(), f));
    EXPECT_THROW(f.result(), SubscriptionFetchSuperseded);
    EXPECT_FALSE(sessions.nodesAnyAge<QList<ServerNode>>().has_value());
    EXPECT_FALSE(snapshot().has_value());
}

TEST_F(NodeSubscriptionServiceTest, ALogoutDuringTheFetchEndsItStale)
{
    holdSource = true;
    const Future<QList<ServerNode>> f = service->fetchNodes();
    QCoreApplication::processEvents();
    // The same situation brought about by the session cache instead of the service. It ends in a
    // different exception, so a logout can be told from a mere cache clear.
    sessions.invalidate();
    heldSources[0].complete(rawSource());
    EXPECT_TRUE(runUntilReady(clock(), f));
    EXPECT_THROW(f.result(), SessionCacheStale);
    EXPECT_FALSE(snapshot().has_value());
}

TEST_F(NodeSubscriptionServiceTest, AnExpiredSubscriptionClearsTheCachesAndTheSnapshot)
{
    fetch();
    ASSERT_TRUE(snapshot().has_value());
    sourceFailure = std::make_exception_ptr(SubscriptionAccessException(SubscriptionAccessReason::expired));
    // Forced, because the nodes from the first fetch are still fresh and would otherwise answer
    // without asking the source.
    const std::exception_ptr failure = failedFetch(true);
    ASSERT_TRUE(failure);
    // A lost subscription is passed on to the caller. It does not fall back to stale nodes as a
    // failed download does, and the old nodes are removed as well.
    EXPECT_THROW(std::rethrow_exception(failure), SubscriptionAccessException);
    EXPECT_FALSE(snapshot().has_value());
    EXPECT_FALSE(sessions.nodesAnyAge<QList<ServerNode>>().has_value());
}

TEST_F(NodeSubscriptionServiceTest, AVersionChangeSkipsTheCachesForOrdinaryReadsOnly)
{
    fetch();
    // The first version has nothing to be compared with, so it evicts nothing; only the change
    // from 7 to 8 does.
    service->recordSubscriptionVersion(QStringLiteral("7"));
    EXPECT_FALSE(service->cachesEvicted());
    service->recordSubscriptionVersion(QStringLiteral("8"));
    EXPECT_TRUE(service->cachesEvicted());
    // Eviction hides the nodes from ordinary reads without deleting them, so a read that accepts
    // stale nodes still finds both.
    EXPECT_FALSE(run(service->getCachedNodes()).has_value());
    EXPECT_EQ(run(service->getCachedNodes(true))->size(), 2);
    // Passing true keeps the recorded version through the clear. With the caches now empty the
    // eviction is over too.
    run(service->clearCache(true));
    EXPECT_EQ(service->recordedVersion(), QStringLiteral("8"));
    EXPECT_FALSE(service->cachesEvicted());
}

// --- snapshot owner checks -------------------------------------------------------------------

struct SnapshotCase {
    const char* name;
    std::function<void(Json&)> edit;
    // Whether an ordinary read gets nodes out of the snapshot.
    bool used;
    // Whether the snapshot is still stored afterwards. It is separate from used because a snapshot
    // can be ignored without being deleted.
    bool kept;
};

TEST_F(NodeSubscriptionServiceTest, TheSnapshotIsUsedOnlyByItsOwner)
{
    // A snapshot with another account, token, device or airport, or with an unknown version, is
    // refused and deleted. A bad time only makes it unusable for this read, so it stays. A missing
    // device is tolerated, while a wrong one is not.
    const std::vector<SnapshotCase> cases = {
        { "matching", [](Json&) {}, true, true },
        { "another account", [](Json& d) { d["account_owner"] = "acct-2"; }, false, false },
        { "another session token", [](Json& d) { d["token_sha256"] = std::string(64, 'a'); }, false, false },
        { "another device", [](Json& d) { d["device_id"] = "dev-2"; }, false, false },
        { "no device recorded", [](Json& d) { d.erase("device_id"); }, true, true },
        { "another airport", [](Json& d) { d["airport_id"] = "AIRPORT_OTHER"; }, false, false },
        { "unknown version", [](Json& d) { d["v"] = 3; }, false, false },
        { "version 1 owner under user_id",
            [](Json& d) {
                // Version 1 kept the owner under another key, and such a snapshot must still be
                // recognised as belonging to the account.
                d["v"] = 1;
                d.erase("account_owner");
                d["user_id"] = "acct-1";
            },
            true, true },
        { "future-dated", [](Json& d) { d["cached_at"] = "2999-01-01T00:00:00.000Z"; }, false, true },
        { "unparsable time", [](Json& d) { d["cached_at"] = "yesterday"; }, false, true },
    };
    for (const SnapshotCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json document = snapshotDocument();
        c.edit(document);
        putSnapshot(document);
        // A new service and empty memory slots force each case to read the stored snapshot;
        // otherwise nodes from an earlier case would answer.
        build();
        sessions.clearNodes();
        sessions.clearSubscriptionBody();
        const std::optional<QList<ServerNode>> nodes = run(service->getCachedNodes());
        EXPECT_EQ(nodes.has_value(), c.used);
        if (c.used) {
            EXPECT_EQ(nodes->size(), 2);
        }
        EXPECT_EQ(snapshot().has_value(), c.kept);
    }
}

TEST_F(NodeSubscriptionServiceTest, AnOldSnapshotIsKeptForStaleReadsAndLoadedOncePerSession)
{
    putSnapshot(snapshotDocument());
    // One minute past the 30 minutes during which a snapshot counts as fresh.
    advance(std::chrono::minutes(31));
    EXPECT_FALSE(run(service->getCachedNodes()).has_value());
    // Age alone does not delete a snapshot, which is what makes the stale read below possible.
    EXPECT_TRUE(snapshot().has_value());
    EXPECT_EQ(run(service->getCachedNodes(true))->size(), 2);

    // Once loaded for this session and airport, secure storage is not read again.
    sessions.clearNodes();
    sessions.clearSubscriptionBody();
    // Forgets the earlier reads, so the check below sees only those made by the next call.
    storage.reads.clear();
    // Empty even for a stale read and although the snapshot is still stored: memory was cleared
    // and the one load per session is used up.
    EXPECT_FALSE(run(service->getCachedNodes(true)).has_value());
    EXPECT_FALSE(storage.reads.contains(QString::fromLatin1(kSnapshot)));
}

TEST_F(NodeSubscriptionServiceTest, AFastLoadAnswersFromFreshCachesAndFetchesOtherwise)
{
    AppLogCapture log;
    // Nothing cached: an unforced fetch, never expired.
    FastLoadResult loaded = run(service->fastLoad());
    EXPECT_EQ(loaded.nodes.size(), 2);
    EXPECT_FALSE(loaded.expired);
    EXPECT_EQ(sourceCalls, 1);
    EXPECT_EQ(log.count(QStringLiteral("[Sub] fast load: no cache, fetching from network")), 1);

    // The memory slot within its lifetime answers without the service.
    loaded = run(service->fastLoad());
    EXPECT_EQ(loaded.nodes.size(), 2);
    EXPECT_FALSE(loaded.expired);
    // Still one call, so the second load was answered from memory.
    EXPECT_EQ(sourceCalls, 1);
    EXPECT_EQ(log.count(QStringLiteral("[Sub] fast load: returning 2 cached nodes, expired=false")), 1);

    // After a version change the caches no longer count as fresh: it fetches again.
    service->recordSubscriptionVersion(QStringLiteral("v1"));
    // Two different versions are needed, because the first one recorded never evicts anything.
    service->recordSubscriptionVersion(QStringLiteral("v2"));
    loaded = run(service->fastLoad());
    EXPECT_EQ(loaded.nodes.size(), 2);
    EXPECT_FALSE(loaded.expired);
    EXPECT_EQ(log.count(QStringLiteral("[Sub] fast load: no cache, fetching from network")), 2);
    // One parse for each of the two fetches; the load from memory in between did not parse again.
    EXPECT_EQ(workerParses, 2);
}

TEST_F(NodeSubscriptionServiceTest, AFastLoadFromASnapshotOlderThanItsLifetimeSaysExpired)
{
    AppLogCapture log;
    // The usual draw of half the bound gives 30 minutes and a draw of 0 gives 24, so the draw is
    // added to a base of 24 minutes.
    ttlDraw = 0; // a 24 minute lifetime
    putSnapshot(snapshotDocument());
    advance(std::chrono::minutes(25)); // within the snapshot's 30 minutes, past the memory slot's 24
    const FastLoadResult loaded = run(service->fastLoad());
    EXPECT_EQ(loaded.nodes.size(), 2);
    // The snapshot is young enough to be used, but its age is also held against the shorter memory
    // lifetime: 25 minutes are more than 24, so the caller is told to refresh.
    EXPECT_TRUE(loaded.expired);
    // Expired nodes are returned as they are; the load itself does not start a fetch.
    EXPECT_EQ(sourceCalls, 0);
    EXPECT_EQ(log.count(QStringLiteral("[Sub] fast load: returning 2 cached nodes, expired=true")), 1);
}

TEST_F(NodeSubscriptionServiceTest, ASnapshotThatIsNotJsonIsIgnoredAndKept)
{
    storage.put(QString::fromLatin1(kSnapshot), QStringLiteral("{not json"));
    EXPECT_FALSE(run(service->getCachedNodes()).has_value());
    // Text that cannot be parsed is left exactly as it was, unlike a readable snapshot that
    // belongs to someone else.
    EXPECT_EQ(storage.raw(QString::fromLatin1(kSnapshot)), QStringLiteral("{not json"));
}

TEST_F(NodeSubscriptionServiceTest, NoSnapshotIsWrittenWithoutAUsableOwner)
{
    // Without a session token the snapshot could not be tied to a session, so none is written,
    // while the fetch itself goes on.
    setIdentity(QStringLiteral("acct-1"), QString());
    EXPECT_EQ(fetch().size(), 2);
    EXPECT_FALSE(snapshot().has_value());
    // A token without an owner is a malformed bundle: the snapshot write stops, the fetch does not.
    setIdentity(QString(), QStringLiteral("tok-1"));
    // Empties the caches left by the first half, so the nodes that follow come from a new fetch.
    run(service->clearCache());
    EXPECT_EQ(fetch(true).size(), 2);
    EXPECT_FALSE(snapshot().has_value());
}

// --- downloads: 304, 429, failures, cookies ----------------------------------------------------

TEST_F(NodeSubscriptionServiceTest, ADownloadSendsTheConditionalHeadersAndReusesTheBodyOn304)
{
    source = kSubUrl;
    // The quotes are part of the etag's value and must come back unchanged in the next request.
    replies.push_back(ok(links(), QStringLiteral("\"v1\"")));
    ASSERT_EQ(fetch().size(), 2);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header(QStringLiteral("User-Agent")), QStringLiteral("ClashForWindows/0.20.39"));
    EXPECT_FALSE(requests[0].header(QStringLiteral("If-None-Match")).has_value());
    // The HTTPS URL without a secret is kept for the next run.
    EXPECT_EQ(prefs->getString(QStringLiteral("cached_subscription_url")), kSubUrl);
    EXPECT_EQ(prefs->getString(QStringLiteral("cached_subscription_airport_id")), kTenant);

    // A 304 has no body, so the two nodes expected next can only come from the body kept in
    // memory. The fetch is forced because fresh nodes would otherwise answer without a request.
    replies.push_back(TetherResponse { 304, QString(), {} });
    ASSERT_EQ(fetch(true).size(), 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header(QStringLiteral("If-None-Match")), QStringLiteral("\"v1\""));
}

TEST_F(NodeSubscriptionServiceTest, A304WithoutACachedBodyAsksOnceMoreWithoutTheEtag)
{
    source = kSubUrl;
    // The server answers 304 although no body is cached, which leaves nothing to parse. The
    // service asks again instead of failing.
    replies.push_back(TetherResponse { 304, QString(), {} });
    replies.push_back(ok(links(), QStringLiteral("\"v2\"")));
    EXPECT_EQ(fetch().size(), 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].header(QStringLiteral("If-None-Match")).has_value());
    // The etag is filed under a key made from both the source and the airport, so a tag from one
    // source is not sent for another.
    EXPECT_EQ(sessions.subscriptionEtagFor(SubscriptionCacheKey::forSource(kSubUrl, kTenant).identity()), QStringLiteral("\"v2\""));
}

TEST_F(NodeSubscriptionServiceTest, A429StartsTheBackoffAndTheNextCallMakesNoRequest)
{
    source = kSubUrl;
    TetherResponse limited { 429, QString(), {} };
    // A header that is not a number is ignored, and the wait comes from the service's own
    // schedule.
    limited.headers.insert(QStringLiteral("retry-after"), QStringLiteral("not a number"));
    replies.push_back(limited);
    const std::exception_ptr first = failedFetch();
    ASSERT_TRUE(first);
    // random() is 0.5: half of the first rate-limit step of 5 minutes.
    EXPECT_EQ(messageOf(first), QStringLiteral("Rate limited; retry in 150s"));
    EXPECT_EQ(service->fetchState().kindText(), QStringLiteral("rateLimited"));
    // 100 of the 150 seconds have passed, which leaves the 50 named in the next message.
    advance(std::chrono::seconds(100));
    const std::exception_ptr second = failedFetch();
    EXPECT_EQ(messageOf(second), QStringLiteral("Subscription temporarily unavailable; retry in 50s"));
    // The second failure came from the back-off alone, without a request to the server.
    EXPECT_EQ(requests.size(), 1u);
    // 151 seconds in all, one past the wait, so the next fetch may go out. Its success then resets
    // the state to none.
    advance(std::chrono::seconds(51));
    replies.push_back(ok(links()));
    EXPECT_EQ(fetch().size(), 2);
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(service->fetchState().kindText(), QStringLiteral("none"));
}

TEST_F(NodeSubscriptionServiceTest, A429OnTheRetryAfterAn304IsItsOwnFailure)
{
    source = kSubUrl;
    // The first 304 leads to the second request, and the limit is met there. The message differs
    // from the one for a limit on the first request, and only its start is compared.
    replies.push_back(TetherResponse { 304, QString(), {} });
    replies.push_back(TetherResponse { 429, QString(), {} });
    EXPECT_TRUE(messageOf(failedFetch()).startsWith(QStringLiteral("Rate limited on retry; retry in ")));
}

TEST_F(NodeSubscriptionServiceTest, FailedDownloadsBackOffAndFallBackToStaleNodes)
{
    AppLogCapture log;
    source = kSubUrl;
    // Status 200 with an empty body still counts as a failed download, not as a subscription
    // without nodes.
    replies.push_back(ok(QString()));
    EXPECT_EQ(messageOf(failedFetch()), QStringLiteral("Failed to download subscription"));
    EXPECT_EQ(log.count(QStringLiteral("[Sub] direct download failed: status=200")), 1);
    EXPECT_EQ(service->fetchState().kindText(), QStringLiteral("transient"));
    // The first transient step is 30 seconds and the draw of 0.5 halves it, so 16 seconds are just
    // enough.
    advance(std::chrono::seconds(16));
    replies.push_back(ok(links()));
    ASSERT_EQ(fetch().size(), 2);
    // Once the memory slots are past their lifetime, a failed download serves them anyway.
    advance(std::chrono::minutes(40));
    replies.push_back(TetherResponse { 503, QString(), {} });
    EXPECT_EQ(fetch(true).size(), 2);
}

TEST_F(NodeSubscriptionServiceTest, ThePanelCookieGoesOnlyToThePanelAndRotatesOnlyFromIt)
{
    source = kSubUrl;
    // Only the name and value before the first semicolon are kept; the attributes must not be sent
    // back.
    replies.push_back(ok(links(), std::nullopt, QStringLiteral("panel_session=second; Path=/; HttpOnly")));
    fetch();
    EXPECT_EQ(requests[0].header(QStringLiteral("Cookie")), QStringLiteral("panel_session=first"));
    EXPECT_EQ(cookie, QStringLiteral("panel_session=second"));
    EXPECT_EQ(cookieWrites, 1);

    // The same value again is not written again.
    replies.push_back(ok(links(), std::nullopt, QStringLiteral("panel_session=second")));
    fetch(true);
    EXPECT_EQ(cookieWrites, 1);

    // Another host neither sees the cookie nor replaces it.
    source = QStringLiteral("https://cdn.elsewhere.example/sub/abc.yaml");
    // Drops the remembered URL along with the nodes, so the next fetch asks for the new source
    // instead of using the panel's URL again.
    run(service->clearCache());
    replies.push_back(ok(links(), std::nullopt, QStringLiteral("panel_session=stolen")));
    fetch(true);
    ASSERT_EQ(requests.size(), 3u);
    // The cookie is tied to the panel's origin in both directions: it is not sent to this host,
    // and what this host sets is ignored.
    EXPECT_FALSE(requests[2].header(QStringLiteral("Cookie")).has_value());
    EXPECT_EQ(cookie, QStringLiteral("panel_session=second"));
    EXPECT_EQ(cookieWrites, 1);
}

// --- sources ----------------------------------------------------------------------------------

TEST_F(NodeSubscriptionServiceTest, ADiskCachedUrlIsUsedAndAnUnsafeOneScrubbed)
{
    // Both values are seeded because the saved URL is matched with the airport stored next to it.
    prefs->seed(QStringLiteral("cached_subscription_url"), PreferenceValue(kSubUrl));
    prefs->seed(QStringLiteral("cached_subscription_airport_id"), PreferenceValue(kTenant));
    replies.push_back(ok(links()));
    EXPECT_EQ(fetch().size(), 2);
    // The saved URL took the place of asking the source, so only the download took place.
    EXPECT_EQ(sourceCalls, 0);
    EXPECT_EQ(requests.at(0).url, kSubUrl);

    // Brings the service back to a state in which the saved URL matters: it is new, and the URL,
    // nodes and body are gone from memory.
    build();
    sessions.clearSubscriptionUrl();
    sessions.clearNodes();
    sessions.clearSubscriptionBody();
    // Puts a URL with a token in its query where the good one was. It must be removed together
    // with its airport and not used, so the raw source is asked instead and no reply is needed.
    prefs->seed(QStringLiteral("cached_subscription_url"), PreferenceValue(QStringLiteral("https://panel.example/sub?token=secret")));
    EXPECT_EQ(fetch(true).size(), 2);
    EXPECT_EQ(sourceCalls, 1);
    EXPECT_FALSE(prefs->contains(QStringLiteral("cached_subscription_url")));
    EXPECT_FALSE(prefs->contains(QStringLiteral("cached_subscription_airport_id")));
}

// --- the parse and its limits -------------------------------------------------------------------

TEST_F(NodeSubscriptionServiceTest, AFailedWorkerFallsBackToTheMainThreadWithinItsLimit)
{
    AppLogCapture log;
    workerFails = true;
    EXPECT_EQ(run(service->parseSubscriptionInWorker(links())).size(), 2);
    EXPECT_EQ(log.count(QStringLiteral("[Sub] isolate parse failed, falling back to main thread: ")), 1);
    QString big = links();
    // 2097152 filler characters are 2 Mi by themselves, so with the links in front the text is
    // over the limit for a parse on the main thread.
    big += QString(2097152, QLatin1Char('#'));
    // Over that limit the outcome is an empty list, not an exception, even though the text starts
    // with two good links.
    EXPECT_TRUE(run(service->parseSubscriptionInWorker(big)).isEmpty());
    EXPECT_EQ(log.count(QStringLiteral("[Sub] content too large for main thread fallback")), 1);
}

TEST_F(NodeSubscriptionServiceTest, ASubscriptionOver20MiCharactersIsRefusedWithoutAParse)
{
    AppLogCapture log;
    // 20971520 is 20 x 1024 x 1024, so this text is exactly one character too long.
    const QString huge(20971521, QLatin1Char('a'));
    EXPECT_TRUE(run(service->parseSubscriptionInWorker(huge)).isEmpty());
    EXPECT_EQ(workerParses, 0);
    EXPECT_EQ(log.count(QStringLiteral("[Sub] subscription too large (20971521 bytes), rejecting")), 1);
    // Exactly at the limit it is parsed.
    EXPECT_TRUE(run(service->parseSubscriptionInWorker(QString(20971520, QLatin1Char('a')))).isEmpty());
    // The list is empty in both cases, because the text holds no links. Only this count shows that
    // the text at the limit did reach the parser.
    EXPECT_EQ(workerParses, 1);
}

TEST_F(NodeSubscriptionServiceTest, BadBodiesGiveNoNodesAndNoCrash)
{
    source = kSubUrl;
    QString binary;
    // The remainder plus 1 lies between 1 and 0xD7FF, so the text has no zero character and no
    // surrogates, while being scattered widely over the rest of that range.
    for (int i = 0; i < 4096; ++i)
        binary += QChar(char16_t((i * 7919) % 0xD7FF + 1));
    // Each line repeats the one before nine times, so a holds 9 items, b 81 and f 531441.
    // Expanding the proxies would give 9 to the power of 7, about 4.8 million items, from a few
    // hundred characters.
    const QString bomb = QStringLiteral("a: &a [x, x, x, x, x, x, x, x, x]\n"
                                        "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                                        "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
                                        "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
                                        "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
                                        "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
                                        "proxies: [*f, *f, *f, *f, *f, *f, *f, *f, *f]\n");
    // The last two bodies are a YAML entry cut off in the middle and one of white space only. The
    // latter is not an empty body, so it passes as a download and ends as a parse without nodes.
    for (const QString& body : { binary, bomb, QStringLiteral("proxies:\n  - {name: x, type: ss"), QStringLiteral("   \n\t") }) {
        replies.push_back(ok(body));
        EXPECT_TRUE(fetch(true).isEmpty());
    }
    // None of these results may enter the cache, or an empty list could later be served as a valid
    // one.
    EXPECT_FALSE(sessions.nodesAnyAge<QList<ServerNode>>().has_value());
}

// The default worker runs the parse on another thread and returns to the main thread.
TEST(NodeSubscriptionWorker, TheDefaultWorkerParsesOffTheMainThread)
{
    SessionCache sessions;
    // parseInWorker is left unset, so the service uses its own worker. Storage, clock and HTTP are
    // unset as well, because parsing needs none of them.
    NodeSubscriptionService::Dependencies deps;
    deps.sessions = &sessions;
    deps.airportId = [] { return kTenant; };
    deps.random = [] { return 0.0; };
    NodeSubscriptionService service(deps);
    // Waits in real time, since a real thread does the work and no virtual clock is involved.
    const QList<ServerNode> nodes = awaitTaskReal(service.parseSubscriptionInWorker(links()));
    EXPECT_EQ(nodes.size(), 2);
}

// --- pure parts -------------------------------------------------------------------------------

TEST(SubscriptionUrlPolicy, OnlyPlainHttpsUrlsWithoutSecretsArePersisted)
{
    // Parameter names are matched without regard to case, as Token and API_KEY show. A link
    // segment counts as secret only when something follows it, so the path ending in link is
    // accepted. Plain HTTP, user information, a missing host and other schemes are refused as
    // well.
    const struct {
        const char* url;
        bool persistable;
    } cases[] = {
        { "https://panel.example/api/v1/client/subscribe?flag=clash", true },
        { "https://panel.example/sub?Token=abc", false },
        { "https://panel.example/sub?API_KEY=abc", false },
        { "https://panel.example/sub?sid=1", false },
        { "https://panel.example/link/abc", false },
        { "https://panel.example/link/abc/clash", false },
        { "https://panel.example/sub/link", true },
        { "http://panel.example/sub", false },
        { "https://user:pw@panel.example/sub", false },
        { "https:///sub", false },
        { "tarn-v2-raw://c3M6Ly8=", false },
        { "ss://YWVzOnB3@1.2.3.4:1#x", false },
        { "", false },
    };
    // Each case prints its URL on failure, because the loop would otherwise not tell which one it
    // was.
    for (const auto& c : cases)
        EXPECT_EQ(isPersistableSubscriptionUrl(QString::fromUtf8(c.url)), c.persistable) << c.url;
    EXPECT_TRUE(isSensitiveSubscriptionUrl(QStringLiteral("https://panel.example/x?password=1")));
    // An ordinary parameter does not make a URL sensitive; the check depends on the parameter's
    // name, not on there being a query.
    EXPECT_FALSE(isSensitiveSubscriptionUrl(QStringLiteral("https://panel.example/x?flag=1")));
}

TEST(NodeFetchStateSchedule, StepsGrowThenHoldWithFullJitter)
{
    VirtualClock clock;
    // Captured by reference below, so changing it later changes the next draw of the same state
    // object.
    double r = 0.5;
    NodeFetchState state(clock, [&r] { return r; });
    EXPECT_FALSE(state.inBackoff());
    // Half of each step (floor(0.5 * (step + 1)) microseconds).
    const qint64 transient[] = { 15000000, 30000000, 60000000, 150000000, 300000000, 300000000 };
    // The steps are 30 seconds, then 1, 2, 5 and 10 minutes, and the sixth failure stays at 10.
    // The clock does not move here, so each mark replaces the remaining wait instead of adding to
    // it.
    for (qint64 expected : transient) {
        state.markTransientFailure();
        EXPECT_EQ(state.backoffRemaining().count(), expected);
    }
    // Half of 5, 15, 30 and 60 minutes, with the last step repeated. The list starts at its first
    // step although six transient failures came before.
    const qint64 limited[] = { 150000000, 450000000, 900000000, 1800000000, 1800000000 };
    for (qint64 expected : limited) {
        state.markRateLimited();
        EXPECT_EQ(state.backoffRemaining().count(), expected);
    }
    // Only the five rate limits count, since the change of kind started the count again.
    EXPECT_EQ(state.count(), 5);
    // A change of kind starts its steps over.
    state.markTransientFailure();
    EXPECT_EQ(state.backoffRemaining().count(), 15000000);
    EXPECT_EQ(state.count(), 1);
    // The draw spans the whole step: near 1 it reaches the step itself.
    r = 0.9999999999;
    // Without the reset this would be the first rate limit after a transient failure anyway; with
    // it the state starts from no failure at all.
    state.reset();
    state.markRateLimited();
    // The product is 0.9999999999 x 300000001, just under 300000001, and rounding down leaves the
    // full 300000000 microseconds. Adding 1 to the step is what makes that value reachable.
    EXPECT_EQ(state.backoffRemaining().count(), 300000000);
    EXPECT_TRUE(state.inBackoff());
    // Exactly the length of the wait: the back-off is over at its end point, not one tick later,
    // and the remaining time stops at zero.
    clock.advance(std::chrono::minutes(5));
    EXPECT_FALSE(state.inBackoff());
    EXPECT_EQ(state.backoffRemaining().count(), 0);
}

} // namespace
