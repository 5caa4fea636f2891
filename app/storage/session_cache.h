#pragma once

// The signed-in session's facts, in memory only: account information and identifier,
// capability flags, the node list and the raw subscription body fetched for it, the
// subscription URL, the service (tenant) configuration, the plan subscription,
// announcements, invite page data and the device list. Each slot has its own age limit;
// a 10-minute sweep and the readers drop stale data.
//
// A generation token ties writes to the session that started them: every reset advances
// the generation, and a writer holding an older token stores nothing (or fails with
// SessionCacheStale), so data of a session that ended never reappears after logout.
//
// Ownership of wiped values: maps and lists the cache keeps are held by std::shared_ptr.
// Readers get a pointer to the kept object itself, not a copy, and a wipe clears that
// object in place (nested maps and lists first), so every holder sees it emptied. The
// cache copies what it is handed (user info, invite data, capability flags, tenant
// configuration, announcements, devices), except a subscription summary given as a
// shared_ptr<Json>, which is kept as is: wiping it empties the caller's object too. A
// typed subscription record (std::any) is only dropped.
//
// A body that is the subscription URL's own tail (a raw source is a prefix and the content
// itself, megabytes for a large plan) is kept once, as part of the URL's text; each read of it
// then copies it out. It gets a copy of its own before that URL is replaced or cleared.
//
// The node list is kept as the node service hands it (its list of node records, held in a
// std::any): the cache dates it, ages it and drops it, and never looks inside. A reader names
// the list's type; asking for another one is a SessionCacheTypeError.
//
// Threads: main thread only. The sweep runs on the clock's timer for the object's life.

#include "app/runtime/app_error.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/runtime/spawn.h"
#include "app/storage/session_cache_stale.h"

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QList>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

// A cached value of another type than its reader expects.
class SessionCacheTypeError : public AppError {
public:
    explicit SessionCacheTypeError(const QString& message)
        : AppError(QStringLiteral("session_cache_type"), message)
    {
    }
};

class SessionCache {
public:
    static constexpr Duration kSweepInterval = std::chrono::minutes(10);
    static constexpr Duration kUserInfoAge = std::chrono::minutes(5);
    static constexpr Duration kSubscriptionInfoAge = std::chrono::minutes(5);
    static constexpr Duration kAnnouncementsAge = std::chrono::hours(1);
    static constexpr Duration kInviteAge = std::chrono::minutes(10);
    static constexpr Duration kDevicesAge = std::chrono::minutes(2);
    static constexpr Duration kSubscriptionUrlAge = std::chrono::hours(12);
    static constexpr Duration kDefaultTtl = std::chrono::minutes(30);

    // A decoded reply (map or list), wiped in place, or a typed record, only dropped.
    using SubscriptionInfo = std::variant<std::shared_ptr<Json>, std::any>;

    struct Dependencies {
        Clock* clock = nullptr; // default: the process clock
        // A uniformly random whole number from 0 to the bound inclusive.
        std::function<qint64(qint64 bound)> random;
        // Ends a debug-log session started with an account two-factor code.
        std::function<void()> dropTwoFactorSession;
    };

    SessionCache();
    explicit SessionCache(Dependencies dependencies);
    ~SessionCache();
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;

    static SessionCache& instance();

    int generation() const { return m_generation; }

    // --- writers ------------------------------------------------------------------------
    bool putUserInfo(const Json& map, int token);
    bool putUserId(const QString& id, int token);
    // Fails with SessionCacheTypeError when "_v" is present and not an integer (the copy stays).
    bool putCaps(const Json& map, int token);
    bool putSubscriptionInfo(SubscriptionInfo value, std::optional<int> token = std::nullopt);
    void putAirportConfig(const Json& map, std::optional<QDateTime> at = std::nullopt);
    void putNodes(std::any nodes, std::optional<QDateTime> at = std::nullopt);
    void putSubscriptionBody(const QString& body, std::optional<QDateTime> at = std::nullopt, std::optional<QString> url = std::nullopt,
        std::optional<QString> etag = std::nullopt);
    void putSubscriptionUrl(const QString& url);
    void putAnnouncements(const Json& list);
    void putInviteInfo(const Json& map);
    void putDevices(const Json& list, int limit);
    void touchSubscriptionBody(const QString& url);

    // --- readers (none of them waits; only capFlag throws) --------------------------------
    std::shared_ptr<const Json> userInfo();
    std::shared_ptr<const Json> announcements() const;
    // Whatever its age: what a page shows at once while it asks again.
    std::shared_ptr<const Json> announcementsAnyAge() const { return m_announcements; }
    std::optional<QString> subscriptionUrl();
    template <typename List> std::optional<List> nodes() const { return nodesFresh() ? nodesAs<List>() : std::nullopt; }
    std::optional<QString> subscriptionBody() const;
    std::optional<QString> subscriptionBodyFor(const QString& url) const;
    std::optional<QString> subscriptionEtagFor(const QString& url) const;
    // Whatever their age: the stale reads that stand in when the network fails.
    template <typename List> std::optional<List> nodesAnyAge() const { return nodesAs<List>(); }
    std::optional<QString> subscriptionBodyAnyAge() const { return bodyText(); }
    bool nodesExpired() const;
    bool subscriptionInfoExpired() const;
    bool inviteInfoExpired() const;
    std::shared_ptr<const Json> airportConfig() const;
    std::shared_ptr<const Json> inviteInfo() const { return m_invite; }
    // False when there is no map or no entry; SessionCacheTypeError for a non-boolean entry.
    bool capFlag(const QString& name) const;
    // Read directly by their users.
    std::optional<QString> userId() const { return m_userId; }
    const std::optional<SubscriptionInfo>& subscriptionInfo() const { return m_subscription; }
    std::shared_ptr<const Json> devices() const { return m_devices; }
    std::optional<int> deviceLimit() const { return m_deviceLimit; }
    // The time-to-live the last putNodes drew.
    std::optional<Duration> nodesTtl() const { return m_nodesTtl; }

    // --- clearing -------------------------------------------------------------------------
    void clearNodes();
    void clearSubscriptionBody();
    void clearSubscriptionUrl();
    void clearAnnouncements();
    void clearProfileSlot();
    void clearAirportConfig();
    void clearCaps();
    void clearUserInfo();
    void clearSubscriptionInfo();
    void clearInviteInfo();

    // --- session control ---------------------------------------------------------------------
    // resetAll, then the new generation: the token of the new session.
    int invalidate();
    void resetAll();
    void clearEverything();
    // Throws SessionCacheStale unless token is current.
    void checkGeneration(int token) const;

    // A multi-step update of persisted session state, all or nothing for the session that
    // asked: runs after every earlier guarded run has finished (whatever its outcome); checks
    // the token (and checkpoint) before and after readState; writes makeState(snapshot), then
    // runs checkpoint; when that step throws, or the generation moved meanwhile, it writes the
    // snapshot back and fails (SessionCacheStale for a moved generation).
    template <typename T>
    Future<void> guardedRun(int token, std::function<Future<T>()> readState, std::function<T(const T&)> makeState,
        std::function<Future<void>(const T&)> writeState, std::function<void()> checkpoint = {});
    template <typename T>
    Future<void> guardedRunValue(int token, std::function<Future<T>()> readState, T value, std::function<Future<void>(const T&)> writeState,
        std::function<void()> checkpoint = {})
    {
        return guardedRun<T>(
            token, std::move(readState), [value](const T&) { return value; }, std::move(writeState), std::move(checkpoint));
    }

    // Clears a map or list in place, nested maps and lists first.
    static void wipe(Json& value);
    // 24 to 36 minutes: 30 min - 6 min + a uniformly random 0 to 12 min (whole milliseconds).
    Duration cacheTtlWithJitter() const;

private:
    bool nodesFresh() const;
    bool hasBody() const { return m_body || m_bodyInUrlFrom >= 0; }
    bool bodyFresh() const;
    std::optional<QString> bodyText() const;
    // Gives a body kept inside the URL's text a copy of its own.
    void unlinkBodyFromUrl();
    // Keeps the body inside the URL's text when it is the URL's tail.
    void linkBodyToUrl();
    template <typename List> std::optional<List> nodesAs() const
    {
        if (!m_nodes)
            return std::nullopt;
        if (const List* list = std::any_cast<List>(&*m_nodes))
            return *list;
        throw SessionCacheTypeError(QStringLiteral("the cached node list is of another type"));
    }
    template <typename T>
    QCoro::Task<void> guardedTask(Future<void> previous, int token, std::function<Future<T>()> readState,
        std::function<T(const T&)> makeState, std::function<Future<void>(const T&)> writeState, std::function<void()> checkpoint);
    void checkRun(int token, const std::function<void()>& checkpoint) const;
    void sweep();
    bool fresh(const std::optional<QDateTime>& at, Duration limit, const QDateTime& now) const;
    QDateTime now() const { return m_clock->wallNow(); }
    void wipeSubscriptionInfo();

    Clock* m_clock;
    std::function<qint64(qint64)> m_random;
    std::function<void()> m_dropTwoFactorSession;
    TimerHandle m_sweepTimer;
    int m_generation = 0;
    Future<void> m_guardChain = Future<void>::ready();

    std::optional<std::any> m_nodes;
    std::optional<QDateTime> m_nodesAt;
    std::optional<Duration> m_nodesTtl;
    std::optional<QString> m_body; // none while the body is kept in the URL's text
    qsizetype m_bodyInUrlFrom = -1; // where the body begins in m_subscriptionUrl, when kept there
    std::optional<QString> m_bodyEtag;
    std::optional<QString> m_bodyUrl;
    std::optional<QDateTime> m_bodyAt;
    std::optional<Duration> m_bodyTtl;
    std::shared_ptr<Json> m_userInfo;
    std::optional<QDateTime> m_userInfoAt;
    std::optional<QString> m_userId;
    std::optional<QString> m_subscriptionUrl;
    std::optional<QDateTime> m_subscriptionUrlAt;
    std::shared_ptr<Json> m_airportConfig;
    std::optional<QDateTime> m_airportConfigAt;
    std::optional<SubscriptionInfo> m_subscription;
    std::optional<QDateTime> m_subscriptionAt;
    std::shared_ptr<Json> m_announcements;
    std::optional<QDateTime> m_announcementsAt;
    std::shared_ptr<Json> m_invite;
    std::optional<QDateTime> m_inviteAt;
    std::shared_ptr<Json> m_devices;
    std::optional<int> m_deviceLimit;
    std::optional<QDateTime> m_devicesAt;
    std::shared_ptr<Json> m_caps;
};

template <typename T>
Future<void> SessionCache::guardedRun(int token, std::function<Future<T>()> readState, std::function<T(const T&)> makeState,
    std::function<Future<void>(const T&)> writeState, std::function<void()> checkpoint)
{
    const Future<void> previous = m_guardChain;
    Completer<void> finished;
    m_guardChain = finished.future(); // the chain itself never fails
    Future<void> run = toFuture(
        guardedTask<T>(previous, token, std::move(readState), std::move(makeState), std::move(writeState), std::move(checkpoint)));
    run.onReady([finished]() mutable { finished.complete(); });
    return run;
}

template <typename T>
QCoro::Task<void> SessionCache::guardedTask(Future<void> previous, int token, std::function<Future<T>()> readState,
    std::function<T(const T&)> makeState, std::function<Future<void>(const T&)> writeState, std::function<void()> checkpoint)
{
    try {
        co_await previous;
    } catch (...) {
        // An earlier run's failure is its caller's.
    }
    checkRun(token, checkpoint);
    const T snapshot = co_await readState();
    checkRun(token, checkpoint);
    std::exception_ptr failure;
    try {
        co_await writeState(makeState(snapshot));
        if (checkpoint)
            checkpoint();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await writeState(snapshot);
        std::rethrow_exception(failure);
    }
    if (m_generation != token) {
        co_await writeState(snapshot);
        throw SessionCacheStale();
    }
}
