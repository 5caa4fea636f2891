/*
 * Keeps this installation registered with the service for the bound user and proves it alive with
 * a periodic heartbeat. Registration binds the user, resolves the device id, sends the device
 * facts and then starts the heartbeat; heartbeat replies retime the timer, trigger a new
 * registration or end the session. The methods are coroutines sharing one user, epoch, timer and
 * set of flags, which may change at each suspension. They therefore note epoch and user first and
 * compare them again after waiting, dropping results that belong to an ended session.
 */
#include "app/identity/device_manager.h"

#include "app/api/query_client.h"
#include "app/api/secure_storage_access.h"
#include "app/api/tarn_v2_api.h"
#include "app/identity/client_build.h"
#include "app/identity/device_fingerprint.h"
#include "app/identity/device_id_store.h"
#include "app/identity/device_name.h"
#include "app/identity/device_queries.h"
#include "app/identity/device_service_error.h"
#include "app/identity/device_state_store.h"
#include "app/identity/heartbeat_subscription_version.h"
#include "app/identity/os_version.h"
#include "app/identity/secure_device_state_store.h"
#include "app/identity/tarn_device_queries.h"
#include "app/log/secure_logger.h"
#include "app/platform/host_facts.h"
#include "app/platform/host_names.h"
#include "app/runtime/spawn.h"
#include "app/runtime/worker.h"

#include <QRandomGenerator>

#include <algorithm>
#include <exception>
#include <memory>
#include <random>

namespace {

// Names under which the device state store keeps the bound user and the registration stamp. Both
// are removed on logout and on a kick; removing this device clears only the stamp.
const QString kUserIdName = QStringLiteral("user_id");
const QString kRegisteredAtName = QStringLiteral("device_registered_at");

// Heartbeat periods the service may ask for, and those the back-off stays within.
constexpr qint64 kServerMinSeconds = 30;
constexpr qint64 kServerMaxSeconds = 300;
constexpr qint64 kBackOffMinSeconds = 60;
constexpr qint64 kBackOffMaxSeconds = 600;
// Counts the first try too, so at most two waits lie between the attempts.
constexpr int kRegisterAttempts = 3;

// Service codes that change state here. State changes require the code to be verified; only
// sendRegistration compares the plain code, and there it merely ends the retries.
constexpr qint64 kCodeDeviceLimit = 3001;
constexpr qint64 kCodeKicked = 3002;
constexpr qint64 kCodeNotFound = 3003;
constexpr qint64 kCodeOfflineByLimit = 3004;

QString textOf(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

// Rethrows to reach the exception's type, so the pointer must not be null.
QString textOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return textOf(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Takes the task and the prefix by value because the coroutine is spawned and goes on after its
// caller has returned. The failure ends here as a log line.
QCoro::Task<void> logFailure(QCoro::Task<void> task, QString prefix)
{
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        appLog(prefix + textOf(error));
    }
}

// The answer for a heartbeat whose session ended or that has no user: not valid, with no next
// period and no message.
HeartbeatResult dropped()
{
    return HeartbeatResult::of(false, 0);
}

} // namespace

// Apart from the clock, which has a default, and recordSubscriptionVersion, which is tested before
// use, the dependencies are used unchecked and must be set. The objects behind the pointers must
// outlive the manager.
DeviceManager::DeviceManager(Dependencies deps)
    : m_deps(std::move(deps))
{
    if (!m_deps.clock)
        m_deps.clock = &Clock::instance();
}

DeviceManager::~DeviceManager()
{
    // The timer's callback points at this object.
    stopHeartbeat();
}

// The format carries no zone offset, so the time is converted to local time first and the stored
// text has to be read as local time.
QString DeviceManager::registrationStamp(const QDateTime& when)
{
    return when.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

// ---- session binding ----

qint64 DeviceManager::bumpEpoch()
{
    return m_sessionEpoch++;
}

// Both parts are needed: the epoch catches a user who was released and bound again, while the user
// catches adoptStoredUser, which replaces the binding without a new epoch.
bool DeviceManager::isCurrent(qint64 epoch, const std::optional<QString>& user) const
{
    return m_sessionEpoch == epoch && m_userId == user;
}

// Binding the user already bound keeps epoch, timer and registration, so a re-registration does
// not invalidate its own session. Another user gets a new epoch, which makes the results still
// pending for the previous one drop.
qint64 DeviceManager::bindUser(const QString& user)
{
    if (m_userId == user)
        return m_sessionEpoch;
    stopHeartbeat();
    bumpEpoch();
    m_isRegistered = false;
    m_deviceLimitReached = false;
    m_userId = user;
    return m_sessionEpoch;
}

// Changes only the binding in memory: no new epoch, no write to the store, and the heartbeat and
// registration flags stay as they are.
void DeviceManager::adoptStoredUser(const std::optional<QString>& user)
{
    m_userId = user;
}

// The stored owner is read only after the device id has been resolved; if the id cannot be had,
// the exception passes and the binding is left alone.
QCoro::Task<void> DeviceManager::initialize(std::function<QCoro::Task<std::optional<QString>>()> owner)
{
    co_await resolveDeviceId();
    QCoro::Task<std::optional<QString>> read = owner();
    adoptStoredUser(co_await std::move(read));
}

QCoro::Task<void> DeviceManager::resolveDeviceIdForKeyOperation(std::function<QCoro::Task<std::optional<QString>>()> owner)
{
    // Copied before the call because resolveDeviceId overwrites m_deviceId. The owner is read
    // again only when the id differs from this copy, which includes the first resolution, where
    // there is no copy to match.
    const std::optional<QString> known = m_deviceId;
    const QString id = co_await resolveDeviceId();
    if (known == id)
        co_return;
    QCoro::Task<std::optional<QString>> read = owner();
    adoptStoredUser(co_await std::move(read));
}

DeviceManager& DeviceManager::instance()
{
    // Function statics, built on first use in this order: the manager's dependencies point at the
    // two objects above it, and destruction in reverse order removes the manager first.
    static TarnDeviceQueries queries(TarnV2Api::instance(), QueryClient::instance());
    static SecureDeviceStateStore store(SecureStorageAccess::production());
    static DeviceManager manager([] {
        Dependencies deps;
        deps.queries = &queries;
        deps.store = &store;
        deps.clock = &Clock::instance();
        deps.deviceId = [] { return DeviceIdStore::instance().deviceId(); };
        deps.fingerprint = []() -> QCoro::Task<DeviceFingerprintData> { co_return DeviceFingerprint::instance().collect(); };
        deps.networkFacts = []() -> QCoro::Task<NetworkFacts> { co_return DeviceFingerprint::instance().collectNetworkFacts(); };
        deps.hostName = [] { return HostFacts::system().hostName().value_or(QString()); };
        deps.productName = [] { return OsVersion::current().shortProductName(); };
        // The name lookup runs in a worker so that it does not hold up the calling thread.
        deps.computerName = []() -> QCoro::Task<QString> { co_return co_await runInWorker([] { return fullyQualifiedHostName(); }); };
        deps.recordSubscriptionVersion = [](const std::optional<QString>& version) {
            // A heartbeat without a version does not bring the node service up.
            if (version)
                recordHeartbeatSubscriptionVersion(*version);
        };
        deps.random = [](quint64 bound) -> quint64 {
            if (bound == 0)
                return 0;
            // The distribution includes both ends, so bound - 1 gives values from 0 up to but not
            // including bound. A bound of 0 is answered earlier because the subtraction would wrap
            // round to the largest value.
            std::uniform_int_distribution<quint64> pick(0, bound - 1);
            return pick(*QRandomGenerator::global());
        };
        return deps;
    }());
    return manager;
}

// Brings the stored user in line with m_userId. If user A is being written when a logout clears
// the binding, the check after the write fails and a second pass removes the name again. A store
// failure leaves the loop as an exception.
QCoro::Task<void> DeviceManager::persistUserId()
{
    // Loops so that the stored value ends equal to the binding live when the write finished.
    for (;;) {
        const qint64 epoch = m_sessionEpoch;
        const std::optional<QString> user = m_userId;
        QCoro::Task<void> step = user ? m_deps.store->write(kUserIdName, *user) : m_deps.store->remove(kUserIdName);
        co_await std::move(step);
        if (isCurrent(epoch, user))
            co_return;
    }
}

// Runs without suspending, so no other coroutine sees a half-cleared session. The new epoch makes
// requests in flight drop their results; the stored values are left to the caller.
void DeviceManager::forgetSession()
{
    stopHeartbeat();
    bumpEpoch();
    m_isRegistered = false;
    m_deviceLimitReached = false;
    m_userId.reset();
}

QCoro::Task<void> DeviceManager::resetForLogout()
{
    // Memory is cleared before the first wait, so work in flight already finds its session ended
    // while the store is still being written, or if that write fails.
    forgetSession();
    co_await persistUserId();
    co_await clearRegisteredAt();
}

// Gives false and touches nothing when another user, or none, is bound; a late release therefore
// cannot end a newer session.
QCoro::Task<bool> DeviceManager::releaseUser(QString user)
{
    if (m_userId != user)
        co_return false;
    co_await resetForLogout();
    co_return true;
}

// Binds first and asks stillValid again after the store write, since the answer may change during
// the wait. A failed write is reported only if the binding is still wanted; otherwise the result
// is simply false.
QCoro::Task<bool> DeviceManager::bindUserIfStillValid(QString user, std::function<bool()> stillValid)
{
    if (!stillValid())
        co_return false;
    const qint64 epoch = bindUser(user);
    std::exception_ptr kept;
    try {
        co_await persistUserId();
    } catch (...) {
        kept = std::current_exception();
    }
    if (stillValid()) {
        if (kept)
            std::rethrow_exception(kept);
        co_return true;
    }
    // Undone only while this very binding is live. If another user was bound during the write,
    // that session stays and persistUserId has already stored it.
    if (isCurrent(epoch, user)) {
        forgetSession();
        co_await persistUserId();
    }
    co_return false;
}

// ---- registration ----

QCoro::Task<QString> DeviceManager::resolveDeviceId()
{
    QCoro::Task<QString> call = m_deps.deviceId();
    QString id = co_await std::move(call);
    m_deviceId = id;
    co_return id;
}

QCoro::Task<void> DeviceManager::writeRegisteredAt()
{
    QCoro::Task<void> step = m_deps.store->write(kRegisteredAtName, registrationStamp(m_deps.clock->wallNow()));
    co_await std::move(step);
}

QCoro::Task<void> DeviceManager::clearRegisteredAt()
{
    QCoro::Task<void> step = m_deps.store->remove(kRegisteredAtName);
    co_await std::move(step);
}

// Handed to the registration query as its acceptance step. The flag is set only after the stamp is
// stored, so a failed write leaves it false; it is shared because it must outlive whichever
// coroutine ends first.
QCoro::Task<void> DeviceManager::commitRegistration(std::shared_ptr<bool> committed)
{
    co_await writeRegisteredAt();
    *committed = true;
}

// Returns the service's reply, a substitute reply if the device turns out to be registered
// already, or none when the session ended meanwhile. The failure of the final attempt is rethrown
// to registerDevice.
QCoro::Task<std::optional<Json>> DeviceManager::sendRegistration(
    qint64 epoch, QString user, QString id, Json params, std::shared_ptr<bool> committed)
{
    const std::optional<QString> bound = user;
    for (int attempt = 0; attempt < kRegisterAttempts; ++attempt) {
        if (!isCurrent(epoch, bound))
            co_return std::nullopt;
        bool last = attempt == kRegisterAttempts - 1;
        // Failures are carried out of the handlers because a coroutine cannot suspend inside a
        // catch block, and both the check and the delay below have to wait.
        std::exception_ptr failure;
        QString cause;
        std::optional<Json> reply;
        try {
            QCoro::Task<Json> call
                = m_deps.queries->registerDevice(params, [this, committed](Json) { return commitRegistration(committed); });
            reply = co_await std::move(call);
        } catch (const DeviceServiceError& error) {
            // A device-limit refusal would be the same on a retry, so it counts as the last
            // attempt, whether or not the code is verified.
            last = last || error.origin() == DeviceServiceError::Origin::outerDeviceLimit || error.serviceCode() == kCodeDeviceLimit;
            cause = error.message();
            failure = std::current_exception();
        } catch (...) {
            cause = textOf(std::current_exception());
            failure = std::current_exception();
        }
        if (reply)
            co_return reply;
        if (last)
            std::rethrow_exception(failure);
        // The request may have registered the device although its answer was lost.
        QCoro::Task<bool> check = alreadyRegistered(id);
        if (co_await std::move(check)) {
            if (!isCurrent(epoch, bound))
                co_return std::nullopt;
            // Stands in for the lost answer with the id alone. Unless the acceptance step ran
            // earlier, committed is still false and registerDevice writes the stamp itself.
            Json known = Json::object();
            known["device_id"] = toJson(id);
            co_return known;
        }
        if (!isCurrent(epoch, bound))
            co_return std::nullopt;
        // The wait doubles and gets a random part smaller than itself: 500 to 999 ms after the
        // first attempt, 1000 to 1999 ms after the second.
        const qint64 base = 500LL << attempt;
        const qint64 wait = base + static_cast<qint64>(m_deps.random(static_cast<quint64>(base)));
        appLog(QStringLiteral("[DeviceManager] registerDevice retry %1/%2 in %3ms: %4")
                   .arg(attempt + 1)
                   .arg(kRegisterAttempts)
                   .arg(wait)
                   .arg(cause));
        co_await delay(*m_deps.clock, Duration(wait));
    }
    co_return std::nullopt;
}

// Failures before the try block, from storing the user or resolving the id, reach the caller as
// exceptions; later standard exceptions are turned into results. After the waits the session is
// checked again so that nothing is sent or recorded for a user who has gone.
QCoro::Task<DeviceRegisterResult> DeviceManager::registerDevice(QString user)
{
    if (user.trimmed().isEmpty())
        co_return DeviceRegisterResult::failed(DeviceRegisterError::invalidDevice, DeviceNote::emptyUser);

    // From here on the user is bound, and a failed registration does not unbind it, so reRegister
    // can try again for the same user.
    const qint64 epoch = bindUser(user);
    const std::optional<QString> bound = user;
    co_await persistUserId();
    if (!isCurrent(epoch, bound))
        co_return DeviceRegisterResult::failure(DeviceNote::registrationCancelled);
    const QString id = co_await resolveDeviceId();
    if (!isCurrent(epoch, bound))
        co_return DeviceRegisterResult::failure(DeviceNote::registrationCancelled);

    // Set by the acceptance once the service took the registration.
    const auto committed = std::make_shared<bool>(false);
    try {
        const DeviceFingerprintData facts = co_await m_deps.fingerprint();
        if (!isCurrent(epoch, bound))
            co_return DeviceRegisterResult::failure(DeviceNote::registrationCancelled);
        const QString name = co_await getDeviceName();
        if (!isCurrent(epoch, bound))
            co_return DeviceRegisterResult::failure(DeviceNote::registrationCancelled);

        Json params = Json::object();
        params["device_id"] = toJson(id);
        params["device_name"] = toJson(name);
        params["device_type"] = kClientPlatform;
        params["user_id"] = toJson(user);
        params["client_version"] = kClientVersion;
        const Json factsJson = facts.toJson();
        // Copied after the fixed members, so a fact with the same key would replace the value set
        // above.
        for (auto it = factsJson.begin(); it != factsJson.end(); ++it)
            params[it.key()] = it.value();

        QCoro::Task<std::optional<Json>> sending = sendRegistration(epoch, user, id, params, committed);
        const std::optional<Json> reply = co_await std::move(sending);
        if (!reply)
            co_return DeviceRegisterResult::failure(DeviceNote::registrationCancelled);

        const DeviceRegisterResult result = DeviceRegisterResult::fromReply(*reply);
        if (!isCurrent(epoch, bound)) {
            appLog(QStringLiteral("[DeviceManager] Registration result dropped: session ended while in flight"));
            co_return DeviceRegisterResult::failure(DeviceNote::registrationDropped);
        }
        m_isRegistered = true;
        m_deviceLimitReached = false;
        // The stamp is usually written by the acceptance step. It is still missing when the reply
        // came from the device list check, where that step may not have run.
        if (!*committed)
            co_await writeRegisteredAt();
        // The flag is checked as well because a device limit or the removal of this device clears
        // it without changing epoch or user; starting the heartbeat then would revive a
        // registration that has ended.
        if (!isCurrent(epoch, bound) || !m_isRegistered) {
            appLog(QStringLiteral("[DeviceManager] Registration commit dropped: session ended while persisting registration state"));
            co_return DeviceRegisterResult::failure(DeviceNote::registrationDropped);
        }
        startHeartbeat();
        co_return result;
    } catch (const DeviceServiceError& error) {
        if (error.origin() == DeviceServiceError::Origin::outerDeviceLimit) {
            // Unverified: the device-limit state is not entered on the outer reply's word.
            if (!isCurrent(epoch, bound))
                co_return DeviceRegisterResult::failure(DeviceNote::deviceLimitDropped);
            co_return DeviceRegisterResult::failed(DeviceRegisterError::networkError, error.message());
        }
        // Only the verified code enters the device-limit state, which stops the heartbeat and
        // calls the limit callback.
        if (error.isVerified(kCodeDeviceLimit)) {
            if (!isCurrent(epoch, bound))
                co_return DeviceRegisterResult::failure(DeviceNote::deviceLimitDropped);
            onDeviceLimit(error.message());
            co_return DeviceRegisterResult::failed(DeviceRegisterError::limitExceeded, error.message());
        }
        appLog(QStringLiteral("[DeviceManager] registerDevice failed: ") + textOf(error));
        co_return DeviceRegisterResult::failed(DeviceRegisterError::networkError, error.message());
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[DeviceManager] registerDevice failed: ") + textOf(error));
        co_return DeviceRegisterResult::failed(DeviceRegisterError::networkError, DeviceNote::registrationFailed);
    }
}

// Concurrent callers share one registration: while one is running, its future is returned. Without
// a bound user the result is an immediate failure and nothing is spawned.
Future<DeviceRegisterResult> DeviceManager::reRegister()
{
    if (m_reRegistration && !m_reRegistration->isCompleted())
        return m_reRegistration->future();
    Completer<DeviceRegisterResult> completer;
    // Stored before the coroutine is spawned, because that may finish without suspending and has
    // to find its own entry in order to clear it.
    m_reRegistration = completer;
    if (m_userId && !m_userId->isEmpty()) {
        spawn(runReRegistration(completer, *m_userId), QStringLiteral("device re-registration"));
    } else {
        m_reRegistration.reset();
        completer.complete(DeviceRegisterResult::failure(DeviceNote::noSessionUser));
    }
    return completer.future();
}

QCoro::Task<void> DeviceManager::runReRegistration(Completer<DeviceRegisterResult> completer, QString user)
{
    std::exception_ptr error;
    std::optional<DeviceRegisterResult> result;
    try {
        QCoro::Task<DeviceRegisterResult> registration = registerDevice(user);
        result = co_await std::move(registration);
    } catch (...) {
        error = std::current_exception();
    }
    // Cleared before the future completes, so a waiter that calls reRegister on waking starts a
    // new registration. The comparison keeps the entry of a different run in place.
    if (m_reRegistration && m_reRegistration->future().sameAs(completer.future()))
        m_reRegistration.reset();
    if (error)
        completer.fail(error);
    else
        completer.complete(*result);
}

// ---- heartbeat ----

Duration DeviceManager::fullJitter(Duration period)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(period).count();
    if (micros < 1)
        return Duration(0);
    const auto chosen = std::chrono::microseconds(static_cast<qint64>(m_deps.random(static_cast<quint64>(micros) + 1)));
    return std::chrono::duration_cast<Duration>(chosen);
}

void DeviceManager::fireHeartbeat()
{
    spawn(sendHeartbeat(), QStringLiteral("device heartbeat"));
}

void DeviceManager::armPeriodic(Duration period)
{
    m_heartbeatTimer = m_deps.clock->periodic(period, [this] { fireHeartbeat(); });
}

// Stops future beats only. A request already sent goes on, and its reply counts if epoch and user
// still match.
void DeviceManager::stopHeartbeat()
{
    m_heartbeatTimer.cancel();
    m_heartbeatTimer = TimerHandle();
}

void DeviceManager::startHeartbeat()
{
    stopHeartbeat();
    appLog(QStringLiteral("[DeviceManager] Heartbeat started (interval: %1s)").arg(m_heartbeatIntervalSeconds));
    // Armed before the first heartbeat, so a reply that re-arms it is not overwritten.
    armPeriodic(std::chrono::seconds(m_heartbeatIntervalSeconds));
    fireHeartbeat();
}

// With jitter, a single shot at a random point within one period sends the first heartbeat, and
// the regular period runs from there, so that clients failing together do not come back together.
void DeviceManager::scheduleHeartbeat(bool jitter)
{
    stopHeartbeat();
    const Duration period = std::chrono::seconds(m_heartbeatIntervalSeconds);
    if (!jitter) {
        armPeriodic(period);
        return;
    }
    m_heartbeatTimer = m_deps.clock->singleShot(fullJitter(period), [this, period] {
        armPeriodic(period);
        fireHeartbeat();
    });
}

// Expects the failure count to be raised already. The first failure keeps the interval and only
// shifts the timer; later ones double it. Starting at 30 s, the second failure gives 60, then 120,
// 240, 480 and 600.
void DeviceManager::backOffHeartbeat()
{
    if (m_heartbeatFailures == 1) {
        scheduleHeartbeat(true);
        return;
    }
    const qint64 next = std::clamp(2 * m_heartbeatIntervalSeconds, kBackOffMinSeconds, kBackOffMaxSeconds);
    // At the upper bound the running timer is left alone; rescheduling it on each failure would
    // only move the next beat.
    if (next == m_heartbeatIntervalSeconds)
        return;
    appLog(QStringLiteral("[DeviceManager] Heartbeat backoff: %1s → %2s (failures=%3)")
               .arg(m_heartbeatIntervalSeconds)
               .arg(next)
               .arg(m_heartbeatFailures));
    m_heartbeatIntervalSeconds = next;
    scheduleHeartbeat(true);
}

QCoro::Task<HeartbeatResult> DeviceManager::sendHeartbeat()
{
    if (!m_isRegistered)
        co_return HeartbeatResult::of(true, kDefaultHeartbeatSeconds);
    // A timer tick during a slow request sends nothing and reports the current interval.
    if (m_heartbeatInFlight)
        co_return HeartbeatResult::of(true, m_heartbeatIntervalSeconds);
    m_heartbeatInFlight = true;
    // Clears the flag on each way out, exceptions included. It is created after the check above,
    // so a skipped call does not clear the flag of the request still running.
    struct InFlight {
        bool& flag;
        ~InFlight() { flag = false; }
    } inFlight { m_heartbeatInFlight };
    if (!m_userId || m_userId->isEmpty())
        co_return dropped();
    const qint64 epoch = m_sessionEpoch;
    const std::optional<QString> user = m_userId;

    // Errors are noted here and handled after the try block, because the re-registration must be
    // awaited and a catch block cannot suspend.
    std::optional<DeviceServiceError> refused;
    std::exception_ptr other;
    try {
        const NetworkFacts facts = co_await m_deps.networkFacts();
        if (!isCurrent(epoch, user)) {
            appLog(QStringLiteral("[DeviceManager] Heartbeat request dropped before send: session ended during fingerprint collection"));
            co_return dropped();
        }
        const QString device = m_deviceId ? m_deviceId->left(8) : QStringLiteral("?");
        appLog(QStringLiteral("[DeviceManager] Heartbeat sending → device=") + device + QStringLiteral("..."));
        QCoro::Task<Json> call = m_deps.queries->heartbeat(facts.toJson());
        const Json reply = co_await std::move(call);
        if (!isCurrent(epoch, user)) {
            appLog(QStringLiteral("[DeviceManager] Heartbeat response dropped: session ended while in flight"));
            co_return dropped();
        }
        HeartbeatResult result = HeartbeatResult::fromJson(reply);
        // A reply that could be read ends the failure series even if it says the device is not
        // valid. A backed-off interval stays until a reply asks for another one below.
        m_heartbeatFailures = 0;
        appLog(QStringLiteral("[DeviceManager] Heartbeat response → valid=%1, kicked=%2, notFound=%3, nextInterval=%4s")
                   .arg(flag(result.isValid), flag(result.kicked), flag(result.notFound))
                   .arg(result.nextHeartbeat));
        if (result.isValid && result.nextHeartbeat > 0) {
            // A requested 10 s becomes 30 and 1000 s becomes 300. If the result equals the current
            // interval, the timer keeps running undisturbed.
            const qint64 clamped = std::clamp(result.nextHeartbeat, kServerMinSeconds, kServerMaxSeconds);
            if (clamped != m_heartbeatIntervalSeconds) {
                appLog(QStringLiteral("[DeviceManager] Heartbeat interval changed: %1s → %2s (server requested %3s)")
                           .arg(m_heartbeatIntervalSeconds)
                           .arg(clamped)
                           .arg(result.nextHeartbeat));
                m_heartbeatIntervalSeconds = clamped;
                scheduleHeartbeat(false);
            }
        }
        // Has its own handler so that a failure to record the version is not counted as a failed
        // heartbeat by the outer ones.
        try {
            if (m_deps.recordSubscriptionVersion)
                m_deps.recordSubscriptionVersion(result.subscriptionVersion);
        } catch (const std::exception& error) {
            appLog(QStringLiteral("[DeviceManager] notifySubscriptionVersion error (ignored): ") + textOf(error));
        }
        co_return result;
    } catch (const DeviceServiceError& error) {
        refused.emplace(error);
    } catch (...) {
        other = std::current_exception();
    }

    if (refused) {
        const DeviceServiceError& x = *refused;
        if (!isCurrent(epoch, user)) {
            appLog(QStringLiteral("[DeviceManager] Heartbeat error dropped: session ended while in flight (code=%1)").arg(x.serviceCode()));
            co_return dropped();
        }
        // The session-changing verdicts below need a verified code. The same code unverified falls
        // through to the back-off, which keeps the registration.
        if (x.isVerified(kCodeKicked)) {
            appLog(QStringLiteral("[DeviceManager] ! Device KICKED by server (v2): ") + x.message());
            onKicked(x.message());
            HeartbeatResult result = HeartbeatResult::of(false, 0, x.message());
            result.kicked = true;
            co_return result;
        }
        if (x.isVerified(kCodeNotFound)) {
            appLog(QStringLiteral("[DeviceManager] ! Device NOT FOUND (v2 code 3003), re-registering..."));
            try {
                // Registers for the user still bound and shares a registration already under way.
                // This heartbeat is reported as not found whatever comes of it.
                const DeviceRegisterResult again = co_await reRegister();
                if (again.success)
                    appLog(QStringLiteral("[DeviceManager] Re-registration successful after 3003"));
                else
                    appLog(QStringLiteral("[DeviceManager] Re-registration failed: ") + again.message.value_or(QString()));
            } catch (const std::exception& error) {
                appLog(QStringLiteral("[DeviceManager] Re-registration error: ") + textOf(error));
            }
            HeartbeatResult result = HeartbeatResult::of(false, 0, x.message());
            result.notFound = true;
            co_return result;
        }
        if (x.isVerified(kCodeOfflineByLimit)) {
            appLog(QStringLiteral("[DeviceManager] ! Device offline due to limit (v2): ") + x.message());
            onDeviceLimit(x.message());
            co_return HeartbeatResult::of(false, 0, x.message());
        }
        ++m_heartbeatFailures;
        backOffHeartbeat();
        appLog(QStringLiteral("[DeviceManager] Heartbeat FAILED (retry %1/3): ").arg(m_heartbeatFailures) + textOf(x));
        // The 60 is only what the caller is told; the timer follows the interval chosen by
        // backOffHeartbeat.
        co_return HeartbeatResult::of(false, 60, x.message());
    }

    if (!isCurrent(epoch, user)) {
        appLog(QStringLiteral("[DeviceManager] Heartbeat failure dropped: session ended while in flight"));
        co_return dropped();
    }
    ++m_heartbeatFailures;
    backOffHeartbeat();
    appLog(QStringLiteral("[DeviceManager] Heartbeat failed without a verified response: ") + textOf(other));
    co_return HeartbeatResult::of(false, 60, DeviceNote::heartbeatFailed);
}

// ---- session-ending verdicts ----

void DeviceManager::onKicked(const QString& reason)
{
    appLog(QStringLiteral("[DeviceManager] Processing device kick: stopping heartbeat, clearing state"));
    forgetSession();
    spawn(logFailure(persistUserId(), QStringLiteral("[DeviceManager] Failed to clear kicked user id: ")));
    spawn(logFailure(clearRegisteredAt(), QStringLiteral("[DeviceManager] Failed to clear registration marker: ")));
    try {
        if (onDeviceKicked)
            onDeviceKicked(reason);
        appLog(QStringLiteral("[DeviceManager] Device kicked callback executed successfully"));
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[DeviceManager] ! Device kicked callback error: ") + textOf(error));
    }
}

// User and epoch stay, unlike after a kick: removeDevice needs the user to register again once a
// place is free. The flag set here is what tells it to do so.
void DeviceManager::onDeviceLimit(const QString& message)
{
    stopHeartbeat();
    m_isRegistered = false;
    m_deviceLimitReached = true;
    try {
        if (onDeviceLimitReached)
            onDeviceLimitReached(message);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[DeviceManager] ! Device-limit callback error: ") + textOf(error));
    }
}

// An unreadable host name just counts as empty and the name is composed from the rest. If the
// product or computer name fails, the fallback is built from the host alone, read again and passed
// on as it is.
QCoro::Task<QString> DeviceManager::getDeviceName()
{
    try {
        QString host;
        try {
            host = DeviceName::usableHost(m_deps.hostName());
        } catch (const std::exception&) {
            host.clear();
        }
        const QString product = m_deps.productName();
        const QString computer = co_await m_deps.computerName();
        co_return DeviceName::compose(product, computer, host);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[DeviceManager] Failed to get device name: ") + textOf(error));
    }
    QString host;
    try {
        host = m_deps.hostName();
    } catch (const std::exception&) {
        host.clear();
    }
    co_return DeviceName::fallback(host);
}

// ---- device list and removal ----

QCoro::Task<DeviceListResult> DeviceManager::getDeviceList(qint64 epoch, std::optional<QString> user)
{
    if (!user || user->isEmpty())
        co_return DeviceListResult::failure(DeviceNote::noSessionUser);
    try {
        Json params = Json::object();
        params["page"] = 1;
        params["page_size"] = DeviceListResult::kPageSize;
        QCoro::Task<Json> call = m_deps.queries->listDevices(params);
        const Json reply = co_await std::move(call);
        if (isCurrent(epoch, user))
            co_return DeviceListResult::fromJson(reply);
        co_return DeviceListResult::failure(DeviceNote::listDropped);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[DeviceManager] getDeviceList failed: ") + textOf(error));
        co_return DeviceListResult::failure(DeviceNote::listFailed);
    }
}

// Callers in the same epoch share one running request; after a change of session a new one is
// started.
Future<DeviceListResult> DeviceManager::deviceList()
{
    if (m_listRequest && m_listEpoch == m_sessionEpoch)
        return *m_listRequest;
    Future<DeviceListResult> request = toFuture(getDeviceList(m_sessionEpoch, m_userId));
    // A request that finished at once is not stored, so the next call asks the service again.
    if (request.isReady())
        return request;
    m_listRequest = request;
    m_listEpoch = m_sessionEpoch;
    request.onReady([this, request] {
        // A request of a newer session may have taken the slot by now, and the older one must not
        // clear it.
        if (m_listRequest && m_listRequest->sameAs(request))
            m_listRequest.reset();
    });
    return request;
}

// Answers false also when the list cannot be had, so sendRegistration then goes on with its next
// attempt.
QCoro::Task<bool> DeviceManager::alreadyRegistered(QString id)
{
    try {
        const DeviceListResult list = co_await deviceList();
        if (!list.success)
            co_return false;
        co_return std::any_of(list.devices.cbegin(), list.devices.cend(), [&](const DeviceInfo& device) { return device.deviceId == id; });
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[DeviceManager] _alreadyRegistered check failed: ") + textOf(error));
        co_return false;
    }
}

// Ends the registration but keeps user and epoch, so the user can register this device again
// without a new binding.
void DeviceManager::leaveRegisteredState()
{
    stopHeartbeat();
    m_isRegistered = false;
    m_deviceLimitReached = false;
}

// Acceptance step of a removal. For this device the stamp is removed first; if that fails, the
// registration state is unchanged and committed stays false.
QCoro::Task<void> DeviceManager::commitRemoval(bool self, std::shared_ptr<bool> committed)
{
    if (self) {
        co_await clearRegisteredAt();
        leaveRegisteredState();
    }
    *committed = true;
}

QCoro::Task<DeviceRemoveResult> DeviceManager::removeDevice(QString target)
{
    const qint64 epoch = m_sessionEpoch;
    const std::optional<QString> user = m_userId;
    if (!user || user->isEmpty())
        co_return DeviceRemoveResult::failure(DeviceNote::noSessionUser);
    try {
        QString current = m_deviceId.value_or(QString());
        if (!m_deviceId)
            current = co_await resolveDeviceId();
        const bool self = target == current;
        auto committed = std::make_shared<bool>(false);
        Json params = Json::object();
        params["target_device_id"] = toJson(target);
        QCoro::Task<Json> call
            = m_deps.queries->removeDevice(params, [this, self, committed](Json) { return commitRemoval(self, committed); });
        co_await std::move(call);
        if (!isCurrent(epoch, user))
            co_return DeviceRemoveResult::failure(DeviceNote::removalDropped);
        // A removal may have freed a place for this device, so it registers again. If the
        // acceptance step ran for this device itself, the flag is already cleared and no
        // registration follows. A refused registration does not turn the removal into a failure.
        if (m_deviceLimitReached) {
            QCoro::Task<DeviceRegisterResult> registration = registerDevice(*user);
            co_await std::move(registration);
        }
        // Does the acceptance step's work here when the query returned without having completed
        // it.
        if (self && !*committed) {
            co_await clearRegisteredAt();
            leaveRegisteredState();
        }
        DeviceRemoveResult removed;
        removed.success = true;
        co_return removed;
    } catch (const DeviceServiceError& error) {
        appLog(QStringLiteral("[DeviceManager] removeDevice failed: ") + textOf(error));
        co_return DeviceRemoveResult::refused(error.message(), error.problem(), error.serviceMessage(), error.isTransportDiagnostic());
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[DeviceManager] removeDevice failed: ") + textOf(error));
        co_return DeviceRemoveResult {};
    }
}
