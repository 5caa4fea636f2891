#include "app/plans/entitlement_watch.h"

#include "app/api/api_errors.h"
#include "app/api/api_exception.h"
#include "app/api/full_jitter.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/transport/encrypted_http_errors.h"

#include <algorithm>
#include <array>
#include <random>

struct EntitlementWatch::Wait {
    Completer<void> done;
    TimerHandle timer;
};

namespace {

constexpr std::array<int, 10> kBackoffSeconds { 1, 2, 4, 8, 16, 30, 60, 120, 300, 600 };

std::optional<qint64> serviceCodeOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const EncryptedHttpException& e) {
        return e.serviceCode();
    } catch (const ApiException& e) {
        return e.serviceCode();
    } catch (...) {
        return std::nullopt;
    }
}

bool isUnsupportedByCore(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ProviderV3ContractIncompatibility& e) {
        return e.reasonCode() == QStringLiteral("provider_v3_action_unsupported");
    } catch (...) {
        return false;
    }
}

template <typename T> struct Caught {
    std::optional<T> value;
    std::exception_ptr failure;
};

// The hook's value, or the failure it ended with.
template <typename T> QCoro::Task<Caught<T>> caught(Future<T> call)
{
    Caught<T> result;
    try {
        result.value = co_await call;
    } catch (...) {
        result.failure = std::current_exception();
    }
    co_return result;
}

std::function<double()> ownRandom()
{
    auto engine = std::make_shared<std::mt19937_64>(std::random_device {}());
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

} // namespace

std::chrono::seconds EntitlementWatch::backoffBound(int failures)
{
    const int index = std::clamp(failures, 0, int(kBackoffSeconds.size()) - 1);
    return std::chrono::seconds(kBackoffSeconds[size_t(index)]);
}

EntitlementWatch::EntitlementWatch(Hooks hooks)
    : EntitlementWatch(std::move(hooks), Neighbours())
{
}

EntitlementWatch::EntitlementWatch(Hooks hooks, Neighbours neighbours)
    : m_hooks(std::move(hooks))
    , m_n(std::move(neighbours))
{
    if (!m_n.random)
        m_n.random = ownRandom();
}

EntitlementWatch::~EntitlementWatch()
{
    *m_alive = false;
    releaseWaits();
}

bool EntitlementWatch::isCurrent(qint64 epoch) const
{
    return m_isActive && epoch == m_runEpoch && m_sessionGeneration && m_hooks.isSessionCurrent
        && m_hooks.isSessionCurrent(*m_sessionGeneration);
}

void EntitlementWatch::log(const QString& message) const
{
    if (m_hooks.log)
        m_hooks.log(QStringLiteral("[EntitlementWatch] ") + message);
}

bool EntitlementWatch::start(qint64 sessionGeneration, const Json& capabilities, std::optional<qint64> baseline)
{
    reset();
    m_config = EntitlementWatchConfig::parse(capabilities);
    if (!m_config)
        return false;
    if (baseline && *baseline < 0)
        baseline.reset();
    m_sessionGeneration = sessionGeneration;
    m_cursor = baseline;
    m_appliedGeneration = baseline;
    m_highestGeneration = baseline.value_or(-1);
    m_isActive = true;
    const qint64 epoch = ++m_runEpoch;
    spawn(pollLoop(epoch), QStringLiteral("entitlement watch poll loop"));
    return true;
}

void EntitlementWatch::stopRun(qint64 epoch)
{
    if (epoch != m_runEpoch)
        return;
    m_isActive = false;
    ++m_runEpoch;
    m_pending.reset();
    releaseWaits();
}

void EntitlementWatch::reset()
{
    m_isActive = false;
    ++m_runEpoch;
    m_pending.reset();
    releaseWaits();
    m_config.reset();
    m_sessionGeneration.reset();
    m_cursor.reset();
    m_appliedGeneration.reset();
    m_applierRunning = false;
    m_sessionLost = false;
    m_pollFailures = 0;
    m_snapshotFailures = 0;
    m_highestGeneration = -1;
    m_lastTeardownGeneration = -1;
    m_lastRevocationSignal = -1;
}

void EntitlementWatch::releaseWaits()
{
    auto waits = std::move(m_waits);
    m_waits.clear();
    for (const auto& wait : waits) {
        wait->timer.cancel();
        wait->done.complete();
    }
}

QCoro::Task<void> EntitlementWatch::waitFor(qint64 epoch, Duration length)
{
    if (!isCurrent(epoch) || length <= Duration(0))
        co_return;
    auto wait = std::make_shared<Wait>();
    m_waits.insert(wait);
    std::weak_ptr<Wait> weak = wait;
    wait->timer = clock().singleShot(length, [weak] {
        if (auto w = weak.lock())
            w->done.complete();
    });
    const auto alive = m_alive;
    const Future<void> done = wait->done.future();
    co_await done;
    if (*alive)
        m_waits.erase(wait);
}

QCoro::Task<void> EntitlementWatch::waitBackoff(qint64 epoch, int& failures)
{
    const auto bound = std::chrono::duration_cast<std::chrono::microseconds>(backoffBound(failures));
    const Duration length = std::chrono::duration_cast<Duration>(fullJitter(bound, m_n.random));
    ++failures;
    {
        QCoro::Task<void> step = waitFor(epoch, length);
        co_await std::move(step);
    }
}

QCoro::Task<void> EntitlementWatch::pollLoop(qint64 epoch)
{
    const auto alive = m_alive;
    for (;;) {
        if (!*alive || !isCurrent(epoch))
            co_return;
        if (!m_cursor) {
            QCoro::Task<Caught<std::optional<qint64>>> load = caught(m_hooks.loadBaseline());
            const Caught<std::optional<qint64>> loaded = co_await std::move(load);
            if (!*alive || !isCurrent(epoch))
                co_return;
            if (loaded.failure) {
                QCoro::Task<bool> retry = retryAfter(epoch, loaded.failure);
                const bool goOn = co_await std::move(retry);
                if (!goOn)
                    co_return;
                continue;
            }
            const std::optional<qint64> baseline = loaded.value ? *loaded.value : std::nullopt;
            if (baseline && *baseline >= 0) {
                m_cursor = baseline;
                if (!m_appliedGeneration)
                    m_appliedGeneration = baseline;
                m_highestGeneration = std::max(m_highestGeneration, *baseline);
                m_pollFailures = 0;
            } else {
                log(QStringLiteral("Entitlement watch baseline has no generation; using legacy refresh until a versioned user.sub snapshot "
                                   "is available."));
                {
                    QCoro::Task<void> step = waitBackoff(epoch, m_pollFailures);
                    co_await std::move(step);
                }
                continue;
            }
        }

        const qint64 cursor = *m_cursor;
        QCoro::Task<Caught<Json>> poll = caught(m_hooks.request(cursor, m_config ? m_config->defaultWaitMs : 12000));
        const Caught<Json> polled = co_await std::move(poll);
        if (!*alive || !isCurrent(epoch))
            co_return;
        if (polled.failure) {
            QCoro::Task<bool> retry = retryAfter(epoch, polled.failure);
            const bool goOn = co_await std::move(retry);
            if (!goOn)
                co_return;
            continue;
        }
        const Json& answer = *polled.value;
        const std::optional<EntitlementWatchReply> reply = EntitlementWatchReply::parse(answer, cursor);
        if (!reply) {
            log(QStringLiteral(
                "Entitlement watch returned a malformed schema-v1 response; watch stopped and legacy refresh remains enabled."));
            stopRun(epoch);
            co_return;
        }
        m_pollFailures = 0;
        if (reply->changed) {
            m_cursor = reply->generation;
            takeIn(epoch, *reply);
            if (m_applierRunning) {
                QCoro::Task<void> step = waitFor(epoch, std::chrono::seconds(1));
                co_await std::move(step);
            }
        }
    }
}

QCoro::Task<bool> EntitlementWatch::retryAfter(qint64 epoch, std::exception_ptr error)
{
    const auto alive = m_alive;
    QCoro::Task<Outcome> classify = classifyFailure(epoch, std::move(error));
    const Outcome outcome = co_await std::move(classify);
    co_return *alive&& outcome == Outcome::retry;
}

QCoro::Task<EntitlementWatch::Outcome> EntitlementWatch::classifyFailure(qint64 epoch, std::exception_ptr error)
{
    const auto alive = m_alive;
    if (!isCurrent(epoch))
        co_return Outcome::stop;
    if (isUnsupportedByCore(error)) {
        log(QStringLiteral("Entitlement watch unsupported by this Core; using legacy refresh signals."));
        stopRun(epoch);
        co_return Outcome::stop;
    }
    const std::optional<qint64> code = serviceCodeOf(error);
    if (code == 4001) {
        log(QStringLiteral("Entitlement watch request violated the server contract; watch stopped for this session."));
        stopRun(epoch);
        co_return Outcome::stop;
    }
    if (code == 4004) {
        log(QStringLiteral("Entitlement watch is unavailable for this account; using legacy refresh signals."));
        stopRun(epoch);
        co_return Outcome::stop;
    }
    if (code == 4009) {
        {
            QCoro::Task<void> step = waitFor(epoch, Duration(m_config ? m_config->maxWaitMs : kMaxWaitMs));
            co_await std::move(step);
        }
        co_return Outcome::retry;
    }
    if (m_n.isAuthInvalid && m_n.isAuthInvalid(error)) {
        {
            QCoro::Task<void> step = handleLostSession(epoch);
            co_await std::move(step);
        }
        co_return Outcome::stop;
    }
    QString line = QStringLiteral("Entitlement watch transient failure");
    if (code)
        line += QStringLiteral(" (code %1)").arg(*code);
    log(line + QStringLiteral(": ") + describeException(error));
    {
        QCoro::Task<void> step = waitBackoff(epoch, m_pollFailures);
        co_await std::move(step);
    }
    co_return *alive ? Outcome::retry : Outcome::stop;
}

QCoro::Task<void> EntitlementWatch::handleLostSession(qint64 epoch)
{
    if (!isCurrent(epoch) || m_sessionLost)
        co_return;
    m_sessionLost = true;
    stopRun(epoch);
    if (m_hooks.onSessionInvalid) {
        const Future<void> reaction = m_hooks.onSessionInvalid();
        co_await reaction;
    }
}

void EntitlementWatch::takeIn(qint64 epoch, const EntitlementWatchReply& reply)
{
    if (!isCurrent(epoch) || !reply.changed || !reply.snapshotRequired)
        return;
    const qint64 g = reply.generation;
    if (!m_appliedGeneration || *m_appliedGeneration >= g || g < m_highestGeneration)
        return;
    m_highestGeneration = g;
    m_cursor = std::max(m_cursor.value_or(g), g);
    const bool active = reply.accessState == EntitlementAccessState::active;
    if (!m_pending || m_pending->generation < g
        || (m_pending->generation == g && !active && m_pending->accessState == EntitlementAccessState::active))
        m_pending = reply;
    if (!active && m_lastRevocationSignal < g) {
        m_lastRevocationSignal = g;
        if (m_hooks.onRevocationNoticed)
            m_hooks.onRevocationNoticed();
    }
    if (!m_applierRunning) {
        m_applierRunning = true;
        spawn(snapshotLoop(epoch), QStringLiteral("entitlement snapshot loop"));
    }
}

QCoro::Task<void> EntitlementWatch::snapshotLoop(qint64 epoch)
{
    const auto alive = m_alive;
    {
        QCoro::Task<void> step = snapshotPasses(epoch);
        co_await std::move(step);
    }
    if (*alive && epoch == m_runEpoch)
        m_applierRunning = false;
}

QCoro::Task<void> EntitlementWatch::snapshotPasses(qint64 epoch)
{
    const auto alive = m_alive;
    while (*alive && isCurrent(epoch)) {
        if (!m_pending)
            co_return;
        const EntitlementWatchReply reply = *m_pending;
        m_pending.reset();
        if (m_appliedGeneration && *m_appliedGeneration >= reply.generation)
            continue;

        if (reply.accessState != EntitlementAccessState::active && m_lastTeardownGeneration < reply.generation) {
            m_lastTeardownGeneration = reply.generation;
            QString teardownFailure;
            try {
                const Future<void> teardown = m_hooks.revocationTeardown(reply);
                co_await teardown;
            } catch (...) {
                teardownFailure = describeException(std::current_exception());
            }
            if (!*alive || !isCurrent(epoch))
                co_return;
            if (!teardownFailure.isEmpty())
                log(QStringLiteral("Entitlement revocation teardown failed closed: ") + teardownFailure);
        }

        EntitlementRefreshResult result;
        std::exception_ptr failure;
        try {
            const Future<EntitlementRefreshResult> apply = m_hooks.applySnapshot(reply.generation, reply.accessState);
            result = co_await apply;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive || !isCurrent(epoch))
            co_return;
        if (failure) {
            if (m_n.isAuthInvalid && m_n.isAuthInvalid(failure)) {
                {
                    QCoro::Task<void> step = handleLostSession(epoch);
                    co_await std::move(step);
                }
                co_return;
            }
            log(QStringLiteral("Entitlement snapshot refresh failed: ") + describeException(failure));
        } else if (!result.generation || *result.generation < reply.generation || !result.success) {
            log(QStringLiteral("Entitlement snapshot did not safely apply generation %1; keeping the previous applied cursor.")
                    .arg(reply.generation));
        } else {
            m_appliedGeneration = std::max(m_appliedGeneration.value_or(0), *result.generation);
            m_cursor = std::max(m_cursor.value_or(0), *result.generation);
            m_snapshotFailures = 0;
            continue;
        }
        if (!m_pending || m_pending->generation <= reply.generation)
            m_pending = reply;
        {
            QCoro::Task<void> step = waitBackoff(epoch, m_snapshotFailures);
            co_await std::move(step);
        }
    }
}
