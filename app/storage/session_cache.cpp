/*
 * Keeps one signed-in session's data in dated slots and decides by age whether a read is still
 * answered. Writers that take a generation token compare it with m_generation before they touch a
 * slot; the others store at once. Time checks in readers go through fresh(), and a timer started
 * in the constructor runs sweep() over the slots with short fixed limits. The body and URL slots
 * are coupled, since the body may exist only as an offset into the URL's text, so a URL change
 * must first detach the body. resetAll() advances the generation and empties the session's slots.
 */
#include "app/storage/session_cache.h"

#include "app/log/secure_logger.h"
#include "app/runtime/worker.h"
#include "app/storage/account_id.h"

#include <QRandomGenerator>

namespace {

std::shared_ptr<Json> copyOf(const Json& value)
{
    return std::make_shared<Json>(value);
}

qint64 ageMs(const QDateTime& at, const QDateTime& now)
{
    // Negative when the stored time lies ahead of now, for example after the wall clock is set
    // back; such an entry counts as fresh.
    return at.msecsTo(now);
}

} // namespace

SessionCache::SessionCache()
    : SessionCache(Dependencies())
{
}

SessionCache::SessionCache(Dependencies dependencies)
    : m_clock(dependencies.clock ? dependencies.clock : &Clock::instance())
    , m_random(dependencies.random ? std::move(dependencies.random) : std::function<qint64(qint64)>([](qint64 bound) {
        // bounded() excludes its upper limit, so one is added to let the bound itself be drawn.
        return qint64(QRandomGenerator::global()->bounded(bound + 1));
    }))
    , m_dropTwoFactorSession(dependencies.dropTwoFactorSession ? std::move(dependencies.dropTwoFactorSession) : std::function<void()>([] {
        SecureLogger::instance().dropTwoFactorSession();
    }))
{
    // Started last, once the members that sweep() reads are initialised; the callback holds a bare
    // this, which is why the destructor cancels the timer.
    m_sweepTimer = m_clock->periodic(kSweepInterval, [this] { sweep(); });
}

SessionCache::~SessionCache()
{
    m_sweepTimer.cancel();
}

SessionCache& SessionCache::instance()
{
    static SessionCache* cache = new SessionCache; // lives until exit
    return *cache;
}

bool SessionCache::fresh(const std::optional<QDateTime>& at, Duration limit, const QDateTime& now) const
{
    // A slot without a date is never fresh, and an age exactly equal to the limit still is.
    return at && ageMs(*at, now) <= limit.count();
}

Duration SessionCache::cacheTtlWithJitter() const
{
    // In milliseconds: a draw of 0 gives 1,440,000 (24 min), 360,000 gives 30 min and 720,000
    // gives 36 min.
    return Duration(1800000 - 360000 + m_random(720000));
}

// Recurses into containers before nulling each member, then empties the container itself. A scalar
// passed at the top level is left unchanged.
void SessionCache::wipe(Json& value)
{
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (member.is_object() || member.is_array())
                wipe(member);
            member = nullptr;
        }
        value.clear();
    } else if (value.is_array()) {
        for (Json& element : value) {
            if (element.is_object() || element.is_array())
                wipe(element);
            element = nullptr;
        }
        value.clear();
    }
}

// --- writers -------------------------------------------------------------------------------

bool SessionCache::putUserInfo(const Json& map, int token)
{
    if (token != m_generation)
        return false;
    // Replaces the pointer without wiping the previous map, so a reader that still holds the
    // earlier one keeps its content.
    m_userInfo = copyOf(map);
    // Whatever accountIdOf finds replaces the stored identifier, whereas putUserId keeps the old
    // one when the new id is unusable.
    m_userId = accountIdOf(map);
    m_userInfoAt = now();
    return true;
}

bool SessionCache::putUserId(const QString& id, int token)
{
    if (token != m_generation)
        return false;
    // Wrapped as a map with an "id" member so that the identifier passes through the same
    // accountIdOf check as one taken from user info.
    const std::optional<QString> usable = accountIdOf(Json { { "id", id.toStdString() } });
    if (!usable)
        return false;
    m_userId = usable;
    return true;
}

bool SessionCache::putCaps(const Json& map, int token)
{
    // A stale token returns before the version check, so an outdated map is neither stored nor
    // able to raise the type error.
    if (token != m_generation)
        return false;
    m_caps = copyOf(map);
    if (map.is_object() && map.contains("_v") && !map.at("_v").is_number_integer())
        throw SessionCacheTypeError(QStringLiteral("capability version \"_v\" is not an integer"));
    return true;
}

bool SessionCache::putSubscriptionInfo(SubscriptionInfo value, std::optional<int> token)
{
    // Without a token the write is unconditional.
    if (token && *token != m_generation)
        return false;
    m_subscription = std::move(value);
    m_subscriptionAt = now();
    return true;
}

void SessionCache::putAirportConfig(const Json& map, std::optional<QDateTime> at)
{
    m_airportConfig = copyOf(map);
    m_airportConfigAt = at.value_or(now());
}

void SessionCache::putNodes(std::any nodes, std::optional<QDateTime> at)
{
    releaseInWorker(std::exchange(m_nodes, std::move(nodes))); // the last fetch's list: 50,000 nodes are many frees
    m_nodesAt = at.value_or(now());
    // Drawn once per store and kept, so repeated freshness checks of one list measure against the
    // same limit.
    m_nodesTtl = cacheTtlWithJitter();
}

void SessionCache::putSubscriptionBody(
    const QString& body, std::optional<QDateTime> at, std::optional<QString> url, std::optional<QString> etag)
{
    releaseInWorker(std::exchange(m_body, body));
    // The offset described the previous body. It must be dropped before linkBodyToUrl() runs,
    // which sets it again only if the new body is a tail of m_subscriptionUrl; the url argument
    // plays no part in that match.
    m_bodyInUrlFrom = -1;
    linkBodyToUrl();
    m_bodyAt = at.value_or(now());
    m_bodyUrl = std::move(url);
    m_bodyEtag = std::move(etag);
    m_bodyTtl = cacheTtlWithJitter();
}

void SessionCache::putSubscriptionUrl(const QString& url)
{
    // Renewed even when the text is unchanged, so storing the same URL again restarts its 12
    // hours.
    m_subscriptionUrlAt = now();
    if (m_subscriptionUrl == url)
        return; // the same text: a body kept in it stays there
    // The offset points into the old text, so the body must be copied out before that text is
    // replaced; afterwards it is matched against the new URL.
    unlinkBodyFromUrl();
    m_subscriptionUrl = url;
    linkBodyToUrl();
}

void SessionCache::linkBodyToUrl()
{
    // An empty body would match the end of any URL, so it stays in m_body, where it still counts
    // as a present body.
    if (!m_body || m_body->isEmpty() || !m_subscriptionUrl || m_subscriptionUrl->size() < m_body->size())
        return;
    if (!QStringView(*m_subscriptionUrl).endsWith(*m_body))
        return;
    // For a URL of 10 characters ending in a body of 7, the offset is 3 and bodyText() returns
    // mid(3); a body equal to the whole URL gives 0. That is why -1, not 0, means "not linked".
    m_bodyInUrlFrom = m_subscriptionUrl->size() - m_body->size();
    releaseInWorker(std::exchange(m_body, std::nullopt));
}

void SessionCache::unlinkBodyFromUrl()
{
    if (m_bodyInUrlFrom < 0)
        return;
    // bodyText() needs the offset, so it is read before the offset is reset.
    m_body = bodyText();
    m_bodyInUrlFrom = -1;
}

std::optional<QString> SessionCache::bodyText() const
{
    if (m_body || m_bodyInUrlFrom < 0)
        return m_body;
    // All of the URL (a share link is its own content) is the URL's text itself, shared.
    return m_bodyInUrlFrom == 0 ? *m_subscriptionUrl : m_subscriptionUrl->mid(m_bodyInUrlFrom);
}

void SessionCache::putAnnouncements(const Json& list)
{
    m_announcements = copyOf(list);
    m_announcementsAt = now();
}

void SessionCache::putInviteInfo(const Json& map)
{
    m_invite = copyOf(map);
    m_inviteAt = now();
}

void SessionCache::putDevices(const Json& list, int limit)
{
    m_devices = copyOf(list);
    m_deviceLimit = limit;
    m_devicesAt = now();
}

void SessionCache::touchSubscriptionBody(const QString& url)
{
    // A body stored without a URL never matches. On a match only the date moves: the lifetime
    // drawn when the body was stored is kept and starts over.
    if (hasBody() && m_bodyUrl == url)
        m_bodyAt = now();
}

// --- readers -------------------------------------------------------------------------------

std::shared_ptr<const Json> SessionCache::userInfo()
{
    if (!m_userInfo || !m_userInfoAt)
        return nullptr;
    if (fresh(m_userInfoAt, kUserInfoAge, now()))
        return m_userInfo;
    // Wipes the map in place, so pointers handed out by earlier calls see it emptied too; m_userId
    // is not affected.
    clearUserInfo();
    return nullptr;
}

std::shared_ptr<const Json> SessionCache::announcements() const
{
    // A stale list is withheld but not cleared here, so announcementsAnyAge() can still return it
    // until the sweep drops it.
    if (!m_announcements || !fresh(m_announcementsAt, kAnnouncementsAge, now()))
        return nullptr;
    return m_announcements;
}

std::optional<QString> SessionCache::subscriptionUrl()
{
    if (!m_subscriptionUrl)
        return std::nullopt;
    if (fresh(m_subscriptionUrlAt, kSubscriptionUrlAge, now()))
        return m_subscriptionUrl;
    // Goes through unlinkBodyFromUrl(), so a body kept in the expired URL's text outlives it.
    clearSubscriptionUrl();
    return std::nullopt;
}

bool SessionCache::nodesFresh() const
{
    return m_nodes && fresh(m_nodesAt, m_nodesTtl.value_or(kDefaultTtl), now());
}

bool SessionCache::bodyFresh() const
{
    return hasBody() && fresh(m_bodyAt, m_bodyTtl.value_or(kDefaultTtl), now());
}

std::optional<QString> SessionCache::subscriptionBody() const
{
    if (!bodyFresh())
        return std::nullopt;
    return bodyText();
}

std::optional<QString> SessionCache::subscriptionBodyFor(const QString& url) const
{
    if (m_bodyUrl != url)
        return std::nullopt;
    return subscriptionBody();
}

std::optional<QString> SessionCache::subscriptionEtagFor(const QString& url) const
{
    // The tag is tied to a fresh body: once the body expires none is given, though
    // subscriptionBodyAnyAge() still returns the text.
    if (m_bodyUrl != url || !bodyFresh())
        return std::nullopt;
    return m_bodyEtag;
}

bool SessionCache::nodesExpired() const
{
    return !nodesFresh();
}

bool SessionCache::subscriptionInfoExpired() const
{
    return !m_subscription || !fresh(m_subscriptionAt, kSubscriptionInfoAge, now());
}

bool SessionCache::inviteInfoExpired() const
{
    return !m_invite || !fresh(m_inviteAt, kInviteAge, now());
}

std::shared_ptr<const Json> SessionCache::airportConfig() const
{
    // The date is only tested for presence; this slot has no age limit.
    if (!m_airportConfig || !m_airportConfigAt)
        return nullptr;
    return m_airportConfig;
}

bool SessionCache::capFlag(const QString& name) const
{
    if (!m_caps || !m_caps->is_object())
        return false;
    const auto it = m_caps->find(name.toStdString());
    if (it == m_caps->end())
        return false;
    if (!it->is_boolean())
        throw SessionCacheTypeError(QStringLiteral("capability \"") + name + QStringLiteral("\" is not a boolean"));
    return it->get<bool>();
}

// --- clearing ------------------------------------------------------------------------------

void SessionCache::clearNodes()
{
    releaseInWorker(std::exchange(m_nodes, std::nullopt));
    m_nodesAt.reset();
    m_nodesTtl.reset();
}

void SessionCache::clearSubscriptionBody()
{
    m_body.reset();
    // A linked body is dropped by forgetting its offset; the URL's text stays as it is.
    m_bodyInUrlFrom = -1;
    m_bodyEtag.reset();
    m_bodyUrl.reset();
    m_bodyAt.reset();
    m_bodyTtl.reset();
}

void SessionCache::clearSubscriptionUrl()
{
    unlinkBodyFromUrl();
    m_subscriptionUrl.reset();
    m_subscriptionUrlAt.reset();
}

void SessionCache::clearAnnouncements()
{
    // Only the cache's reference goes. A reader still holding the list keeps its content, unlike
    // with clearUserInfo().
    m_announcements.reset();
    m_announcementsAt.reset();
}

void SessionCache::clearProfileSlot()
{
    m_devices.reset();
    m_deviceLimit.reset();
    m_devicesAt.reset();
}

void SessionCache::clearAirportConfig()
{
    m_airportConfig.reset();
    m_airportConfigAt.reset();
}

void SessionCache::clearCaps()
{
    m_caps.reset();
}

void SessionCache::clearUserInfo()
{
    if (m_userInfo)
        wipe(*m_userInfo);
    m_userInfo.reset();
    m_userInfoAt.reset();
}

void SessionCache::wipeSubscriptionInfo()
{
    if (m_subscription) {
        // Only the Json alternative is wiped, and its pointer may be null; a typed record is left
        // for the reset in clearSubscriptionInfo().
        if (auto* object = std::get_if<std::shared_ptr<Json>>(&*m_subscription); object && *object)
            wipe(**object);
    }
}

void SessionCache::clearSubscriptionInfo()
{
    wipeSubscriptionInfo();
    m_subscription.reset();
    m_subscriptionAt.reset();
}

void SessionCache::clearInviteInfo()
{
    if (m_invite)
        wipe(*m_invite);
    m_invite.reset();
    m_inviteAt.reset();
}

void SessionCache::sweep()
{
    const QDateTime at = now();
    // The strict comparison mirrors fresh(): at exactly 300,000 ms user info is still served and
    // not swept. Undated slots are skipped. Nodes, body, URL and service configuration are not
    // swept, so the any-age reads of nodes and body keep working past expiry.
    auto older = [&at](const std::optional<QDateTime>& stored, Duration limit) { return stored && ageMs(*stored, at) > limit.count(); };
    if (older(m_userInfoAt, kUserInfoAge))
        clearUserInfo();
    if (older(m_subscriptionAt, kSubscriptionInfoAge))
        clearSubscriptionInfo();
    if (older(m_announcementsAt, kAnnouncementsAge))
        clearAnnouncements();
    if (older(m_inviteAt, kInviteAge))
        clearInviteInfo();
    if (older(m_devicesAt, kDevicesAge))
        clearProfileSlot();
}

// --- session control -----------------------------------------------------------------------

int SessionCache::invalidate()
{
    resetAll();
    return m_generation;
}

void SessionCache::resetAll()
{
    if (m_dropTwoFactorSession)
        m_dropTwoFactorSession();
    // From here on, writers and guarded runs holding the earlier token are refused or rolled back.
    ++m_generation;
    m_userId.reset();
    clearNodes();
    // Cleared before the URL; in the other order, clearing the URL would first copy a linked body
    // out only for it to be discarded.
    clearSubscriptionBody();
    clearSubscriptionUrl();
    clearUserInfo();
    clearSubscriptionInfo();
    clearInviteInfo();
    clearProfileSlot();
    clearCaps();
}

void SessionCache::clearEverything()
{
    // A reset, and what a reset keeps as well.
    resetAll();
    clearAnnouncements();
    clearAirportConfig();
}

void SessionCache::checkGeneration(int token) const
{
    if (token != m_generation)
        throw SessionCacheStale();
}

void SessionCache::checkRun(int token, const std::function<void()>& checkpoint) const
{
    // The generation is tested first, so the checkpoint does not run for a session that has
    // already ended.
    checkGeneration(token);
    if (checkpoint)
        checkpoint();
}
