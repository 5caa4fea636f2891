#include "app/egress/own_sources/user_subscription_service.h"

#include "app/egress/chain_proxy_error.h"
#include "app/egress/own_sources/user_subscription_errors.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/storage/secure/secure_storage_adoption_deferred_error.h"
#include "app/storage/secure/secure_storage_locked_error.h"

#include <QSet>

#include <algorithm>
#include <utility>

namespace {

const QString kListName = QStringLiteral("user_subscriptions");
const QString kSwitchName = QStringLiteral("chain_proxy_enabled");
constexpr qsizetype kMaxPayloadChars = 20 * 1024 * 1024;
constexpr Duration kStoreWaitBound = std::chrono::seconds(60);

void userSubscriptionServiceLog(const QString& text)
{
    appLog(QStringLiteral("[UserSubscriptionService] ") + text);
}

// The parser's own description without its "last read" excerpt, which would copy stored
// text (subscription URLs with their tokens) into the log.
QString parseErrorText(const std::exception& error)
{
    QString text = QString::fromUtf8(error.what());
    const qsizetype excerpt = text.indexOf(QStringLiteral("; last read"));
    if (excerpt >= 0)
        text.truncate(excerpt);
    return text;
}

} // namespace

UserSubscriptionService& UserSubscriptionService::instance()
{
    static auto* service = new UserSubscriptionService(UserSubscriptionStorage::production()); // lives until exit
    return *service;
}

UserSubscriptionService::UserSubscriptionService(UserSubscriptionStorage& storage, Clock* clock, Download download)
    : m_storage(storage)
    , m_clock(clock ? clock : &Clock::instance())
    , m_download(std::move(download))
{
}

// --- loading -------------------------------------------------------------------------------

Future<void> UserSubscriptionService::ensureLoaded()
{
    if (m_loaded)
        return Future<void>::ready();
    if (m_loadInFlight)
        return *m_loadInFlight;
    Completer<void> done;
    const Future<void> shared = done.future();
    m_loadInFlight = shared;
    const Future<void> run = toFuture(load());
    run.onReady([this, run, done, shared]() mutable {
        // Cleared on failure too, so the next caller starts a fresh run.
        if (m_loadInFlight && m_loadInFlight->sameAs(shared))
            m_loadInFlight.reset();
        forwardOutcome(run, done);
    });
    return shared;
}

QCoro::Task<void> UserSubscriptionService::load()
{
    co_await m_storage.ready();
    const SecureReadResult list = co_await m_storage.readProtected(kListName);
    m_subscriptions = decodeList(list.status == SecureReadStatus::value ? list.value : std::nullopt);
    co_await mergeRestoreTask();
    const StoredSwitch stored = co_await readSwitch();
    if (stored == StoredSwitch::unreadable) {
        // Fail closed: the user may have wanted the chain, so it stays on until confirmed.
        m_chainProxyEnabled = true;
        m_chainStateUnreadable = true;
        m_storage.reportDiagnostic(QStringLiteral("chain_flag_unreadable"), Json::object());
    } else {
        m_chainStateUnreadable = false;
        if (stored == StoredSwitch::absent) {
            // Lists from before the switch existed: a chosen exit means the chain was on.
            m_chainProxyEnabled
                = std::any_of(m_subscriptions.cbegin(), m_subscriptions.cend(), [](const UserSubscription& s) { return s.hasChainExit(); });
            if (m_chainProxyEnabled)
                co_await setChainProxyEnabled(true);
        } else {
            m_chainProxyEnabled = stored == StoredSwitch::on;
        }
    }
    m_loaded = true;
}

QCoro::Task<UserSubscriptionService::StoredSwitch> UserSubscriptionService::readSwitch()
{
    const SecureReadResult read = co_await m_storage.readProtected(kSwitchName);
    if (read.status == SecureReadStatus::absent)
        co_return StoredSwitch::absent;
    if (read.status == SecureReadStatus::unreadable || !read.value)
        co_return StoredSwitch::unreadable;
    if (*read.value == QLatin1String("true"))
        co_return StoredSwitch::on;
    if (*read.value == QLatin1String("false"))
        co_return StoredSwitch::off;
    co_return StoredSwitch::unreadable;
}

QList<UserSubscription> UserSubscriptionService::decodeList(const std::optional<QString>& text)
{
    if (!text || text->isEmpty())
        return {};
    if (text->size() > kMaxPayloadChars) {
        userSubscriptionServiceLog(QStringLiteral("stored payload exceeds 20 MB (") + QString::number(text->size())
            + QStringLiteral(" bytes); discarding to avoid OOM"));
        return {};
    }
    Json parsed;
    try {
        const QByteArray bytes = text->toUtf8();
        parsed = parseJsonOrThrow(std::string_view(bytes.constData(), size_t(bytes.size())));
    } catch (const Json::exception& error) {
        userSubscriptionServiceLog(QStringLiteral("failed to decode subscriptions JSON (corrupted payload): ") + parseErrorText(error)
            + QStringLiteral("; discarding"));
        return {};
    }
    if (!parsed.is_array()) {
        userSubscriptionServiceLog(
            QStringLiteral("stored payload is not a JSON list (got ") + jsonValueTypeName(parsed) + QStringLiteral("); discarding"));
        return {};
    }
    QList<UserSubscription> out;
    int skipped = 0;
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const Json& element = parsed[i];
        QString error;
        std::optional<UserSubscription> entry;
        if (!element.is_object())
            error = QStringLiteral("entry ") + QString::number(i) + QStringLiteral(" is not a Map (") + jsonValueTypeName(element)
                + QLatin1Char(')');
        else
            entry = UserSubscription::fromJson(element, &error);
        if (!entry) {
            userSubscriptionServiceLog(
                QStringLiteral("skipping malformed subscription entry ") + QString::number(i) + QStringLiteral(": ") + error);
            ++skipped;
            continue;
        }
        out.append(std::move(*entry));
    }
    if (skipped > 0)
        userSubscriptionServiceLog(QStringLiteral("loaded ") + QString::number(out.size()) + QStringLiteral(" subscription(s), skipped ")
            + QString::number(skipped) + QStringLiteral(" malformed entr") + (skipped == 1 ? QStringLiteral("y") : QStringLiteral("ies")));
    return out;
}

QCoro::Task<void> UserSubscriptionService::requireLoadedTask()
{
    std::exception_ptr failure;
    try {
        co_await ensureLoaded();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throw ChainProxyError(QStringLiteral("chain_storage_unavailable"),
            QStringLiteral("Unable to load encrypted chain-proxy state: ") + redactedErrorText(failure));
    if (!m_loaded)
        throw ChainProxyError(
            QStringLiteral("chain_storage_unavailable"), QStringLiteral("Encrypted chain-proxy state is not initialized."));
}

Future<void> UserSubscriptionService::requireLoaded()
{
    return toFuture(requireLoadedTask());
}

QCoro::Task<void> UserSubscriptionService::requireListLoadedTask()
{
    co_await ensureLoaded();
    if (!m_loaded)
        throw UserSubscriptionStateError(QStringLiteral("subscription list not loaded"));
}

Future<void> UserSubscriptionService::requireListLoaded()
{
    return toFuture(requireListLoadedTask());
}

// --- start-up hooks ------------------------------------------------------------------------

Future<void> UserSubscriptionService::ensureLoadedAfterUnlock()
{
    return toFuture(afterUnlockTask());
}

QCoro::Task<void> UserSubscriptionService::afterUnlockTask()
{
    for (;;) {
        while (m_storage.keyModeLocked())
            co_await m_storage.waitUntilUnlocked(kStoreWaitBound);
        bool deferred = false;
        try {
            co_await ensureLoaded();
            co_return;
        } catch (const SecureStorageLockedError&) {
            continue;
        } catch (const SecureStorageAdoptionDeferredError&) {
            deferred = true;
        }
        if (deferred)
            co_await m_storage.waitForSealGate(kStoreWaitBound);
    }
}

Future<void> UserSubscriptionService::backgroundMergeRestore()
{
    return toFuture(backgroundMergeRestoreTask());
}

QCoro::Task<void> UserSubscriptionService::backgroundMergeRestoreTask()
{
    std::exception_ptr failure;
    try {
        co_await ensureLoaded();
        co_await m_storage.pendingWrite();
        const Future<void> merged = serialized<void>([this] { return mergeRestoreTask(); });
        co_await merged;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        userSubscriptionServiceLog(QStringLiteral("Background merge-restore skipped: ") + redactedErrorText(failure));
}

// --- merge-restore -------------------------------------------------------------------------

Future<void> UserSubscriptionService::mergeRestore()
{
    return toFuture(mergeRestoreTask());
}

QCoro::Task<void> UserSubscriptionService::mergeRestoreTask()
{
    QList<RecoveryCandidate> candidates;
    SettledState removals;
    std::exception_ptr lookupFailure;
    try {
        candidates = co_await m_storage.recoveryCandidates(kListName);
        if (candidates.isEmpty())
            co_return;
        removals = co_await m_storage.readSettledState(kListName);
    } catch (...) {
        lookupFailure = std::current_exception();
    }
    if (lookupFailure) {
        userSubscriptionServiceLog(QStringLiteral("Backup lookup failed: ") + redactedErrorText(lookupFailure));
        co_return;
    }

    int totalHeld = 0;
    for (const RecoveryCandidate& candidate : std::as_const(candidates)) {
        const std::optional<Json> parsed = parseJson(candidate.value.toUtf8());
        if (!parsed || !parsed->is_array())
            continue; // neither merged nor consumed

        QSet<QString> ids;
        QSet<QString> urls;
        bool exitNoted = false;
        for (const UserSubscription& current : std::as_const(m_subscriptions)) {
            ids.insert(current.id);
            urls.insert(current.url.trimmed());
            exitNoted = exitNoted || current.hasChainExit();
        }

        QList<UserSubscription> merged;
        int held = 0;
        for (UserSubscription entry : decodeList(candidate.value)) {
            const QString url = entry.url.trimmed();
            if (ids.contains(entry.id) || urls.contains(url))
                continue;
            const qint64 addedMs = entry.addedAtMs();
            const auto removedSinceAdded = [&](const QString& key) {
                const std::optional<qint64> at = removals.settledTimeOf(key);
                return at && *at >= addedMs;
            };
            if (removedSinceAdded(QStringLiteral("id:") + entry.id) || removedSinceAdded(QStringLiteral("url:") + url))
                continue;
            // A removal noted under a key this process cannot read may cover the entry.
            if (removals.settledLost && *removals.settledLost >= addedMs) {
                ++held;
                continue;
            }
            ids.insert(entry.id);
            urls.insert(url);
            const bool hadExit = entry.hasChainExit();
            if (hadExit && exitNoted) {
                entry.chainExitNodeKey.reset();
                entry.chainExitNodeName.reset();
            }
            exitNoted = exitNoted || hadExit;
            merged.append(entry);
        }

        m_subscriptions.append(merged);
        if (!merged.isEmpty()) {
            std::exception_ptr writeFailure;
            try {
                co_await writeListTask();
            } catch (...) {
                writeFailure = std::current_exception();
            }
            if (writeFailure) {
                userSubscriptionServiceLog(QStringLiteral("Merge-restore write failed: ") + redactedErrorText(writeFailure));
                continue;
            }
        }
        if (held > 0) {
            totalHeld += held;
            continue;
        }

        bool consumed = false;
        std::exception_ptr consumeFailure;
        try {
            consumed = co_await candidate.accept();
        } catch (...) {
            consumeFailure = std::current_exception();
        }
        if (consumeFailure) {
            userSubscriptionServiceLog(QStringLiteral("Merge-restore consume failed: ") + redactedErrorText(consumeFailure));
            consumed = false;
        }
        if (!consumed)
            m_pendingConsumes.append(candidate);
        userSubscriptionServiceLog(
            QStringLiteral("Merged ") + QString::number(merged.size()) + QStringLiteral(" subscription(s) back from a storage backup"));
    }

    if (totalHeld > 0) {
        m_storage.note(QStringLiteral("merge_held[user_subscriptions]"));
        m_storage.reportDiagnostic(QStringLiteral("merge_held"),
            Json { { "key", "user_subscriptions" }, { "entries", totalHeld }, { "notes", removals.unsettledCount } });
        userSubscriptionServiceLog(QStringLiteral("Merge-restore held ") + QString::number(totalHeld)
            + QStringLiteral(" entr(ies): removals were noted under a storage key this process does not hold"));
    }
}

// --- writing -------------------------------------------------------------------------------

Future<void> UserSubscriptionService::save()
{
    if (!m_loaded)
        return Future<void>::failed(std::make_exception_ptr(UserSubscriptionStateError(QStringLiteral("subscription list not loaded"))));
    return writeList();
}

Future<void> UserSubscriptionService::writeList()
{
    return toFuture(writeListTask());
}

QCoro::Task<void> UserSubscriptionService::writeListTask()
{
    co_await retryPendingConsumes();
    co_await m_storage.write(kListName, encodeUserSubscriptions(m_subscriptions));
}

QCoro::Task<void> UserSubscriptionService::retryPendingConsumes()
{
    const QList<RecoveryCandidate> pending = std::exchange(m_pendingConsumes, {});
    for (const RecoveryCandidate& candidate : pending) {
        bool consumed = false;
        try {
            consumed = co_await candidate.accept();
        } catch (...) {
            consumed = false;
        }
        if (!consumed)
            m_pendingConsumes.append(candidate);
    }
}

Future<void> UserSubscriptionService::setChainProxyEnabled(bool enabled)
{
    return m_storage.write(kSwitchName, enabled ? QStringLiteral("true") : QStringLiteral("false"));
}

// --- changes -------------------------------------------------------------------------------

Future<void> UserSubscriptionService::addSubscription(const UserSubscription& entry)
{
    return toFuture(addTask(entry));
}

QCoro::Task<void> UserSubscriptionService::addTask(UserSubscription entry)
{
    co_await requireListLoadedTask();
    m_subscriptions.append(entry);
    co_await save();
}

Future<void> UserSubscriptionService::removeSubscription(const QString& id)
{
    return toFuture(removeTask(id));
}

QCoro::Task<void> UserSubscriptionService::removeTask(QString id)
{
    co_await requireListLoadedTask();
    const qint64 nowMs = m_clock->wallNowMs();
    const QList<UserSubscription> current = m_subscriptions;
    for (const UserSubscription& entry : current) {
        if (entry.id != id)
            continue;
        // A clock that ran backwards must not note the removal before the entry existed.
        const qint64 at = std::max(nowMs, entry.addedAtMs());
        co_await m_storage.noteOwnerMergedRemoval(kListName, QStringLiteral("id:") + id, at);
        co_await m_storage.noteOwnerMergedRemoval(kListName, QStringLiteral("url:") + entry.url.trimmed(), at);
    }
    m_subscriptions.removeIf([&id](const UserSubscription& entry) { return entry.id == id; });
    m_nodeCache.remove(id);
    co_await save();
}
