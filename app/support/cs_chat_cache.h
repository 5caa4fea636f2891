#pragma once

// The support chat's service object, one per process: the chat's query operations, its cache
// on disk and the image calls. The cache keeps, per account, the last session's identifier,
// its conversation and the pictures already seen, so the page shows a conversation at once
// and fetches a picture only once.
//
// Every cache operation runs on one serial chain, strictly one at a time in the order issued,
// and is bound to the owner key taken when it was called (cache generation, session
// generation, account digest): data of another account is wiped before anything is read, and
// an operation issued before clear(), a logout or an account switch stops at its next owner
// check (SessionCacheStale) and writes nothing after it. Cache failures are swallowed: the
// operation yields its empty result.
//
// Files live under "<support directory>/cs_cache/<owner digest>/", each sealed under secure
// storage's envelope key and bound to its owner and name; the owner directory is kept under a
// size limit by removing the oldest sessions' files first.
//
// Threads: main thread. Network requests of fetchImage run outside the chain.

#include "app/platform/preferences_store.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/runtime/serial_lock.h"
#include "app/support/cs_chat_message.h"

#include <qcoro/qcorotask.h>

#include <QDir>

#include <functional>
#include <memory>
#include <optional>

class CsChatSealer;
class CsImageService;

struct CsChatOwnerKey {
    qint64 cacheGeneration = 0;
    qint64 sessionGeneration = 0;
    QString ownerDigest;

    bool operator==(const CsChatOwnerKey&) const = default;
};

class CsChatCache {
public:
    // The owner directory's size limit: sealed files of the oldest sessions go first.
    static constexpr qint64 kDiskLimitBytes = qint64(64) << 20;

    struct Dependencies {
        // QueryClient.query: the reply's data object, or the request's failure.
        std::function<QCoro::Task<Json>(QString op, Json params)> query;
        std::function<qint64()> sessionGeneration;
        // The signed-in account; none: no cache at all (reads empty, writes skipped).
        std::function<std::optional<QString>()> accountId;
        // The tenant, the built-in default when none is set.
        std::function<QString()> airportId;
        PreferencesSource preferences;
        std::function<QString()> supportDirectory;
        CsChatSealer* sealer = nullptr;
        CsImageService* images = nullptr;
        // Whether pictures travel over their own endpoint: the transport mode is not the legacy
        // one and the configuration's trusted origin is known.
        std::function<bool()> imageEndpointUsable;
        // The debug console print.
        std::function<void(const QString&)> console;
        qint64 diskLimitBytes = kDiskLimitBytes;
    };

    // What a cache operation's body works on.
    struct Place {
        QDir root;
        QDir owner;
        QString ownerDigest;
        std::shared_ptr<PreferencesStore> preferences;
    };

    static CsChatCache& instance();
    explicit CsChatCache(Dependencies deps);
    ~CsChatCache();
    CsChatCache(const CsChatCache&) = delete;
    CsChatCache& operator=(const CsChatCache&) = delete;

    // --- the chat's requests ------------------------------------------------------------------
    // "cs.open" with the values present; the session uuid. Fails with CsChatError (openFailed)
    // without one, SessionCacheStale when the account changed meanwhile. Moves the session's
    // files of the earlier layout in.
    QCoro::Task<QString> openSession(std::optional<QString> osVersion, Json context, std::optional<QString> errorClass,
        std::optional<QString> nodeName, QString platform);
    // "cs.history" after since; CsChatError (format) for a malformed reply.
    QCoro::Task<CsChatHistory> fetchHistory(QString sessionUuid, qint64 since);
    QCoro::Task<qint64> sendText(QString sessionUuid, QString text);
    // Over the image endpoint when it is usable, else "cs.send_image" with the bytes in base64.
    QCoro::Task<qint64> sendImage(QString sessionUuid, QByteArray bytes);
    // "seq" cut to an integer; 0 (and a console line) for anything else.
    qint64 parseSendSeq(const Json& reply) const;

    // --- the cache --------------------------------------------------------------------------------
    std::optional<CsChatOwnerKey> ownerKey() const;
    // Throws SessionCacheStale unless ownerKey() equals key.
    void ensureOwner(const CsChatOwnerKey& key) const;
    Future<std::optional<QString>> lastSessionUuid();
    Future<void> rememberSession(QString uuid);
    Future<QList<CsChatMessage>> loadMessages(QString uuid);
    // Writes the messages given (callers leave the failed ones out).
    Future<void> saveMessages(QString uuid, QList<CsChatMessage> messages);
    Future<void> adoptLegacyFiles(QString uuid, CsChatOwnerKey key);
    // From the disk first, else from the service (stored when the owner is unchanged); none
    // when the service has no picture or the account changed. Network failures propagate.
    QCoro::Task<std::optional<QByteArray>> fetchImage(QString uuid, qint64 seq);
    // Makes every owner key taken so far stale at once, then removes the whole cache and its
    // preferences after the operations already queued; never fails.
    Future<void> clear();

    qint64 cacheGeneration() const { return m_cacheGeneration; }
    QString rootPath() const;

    // The uuid with everything but A-Z, a-z, 0-9, "_" and "-" replaced by "_".
    static QString sanitizeSessionUuid(const QString& uuid);
    static QString messagesFileName(const QString& uuid);
    static QString imageFileName(const QString& uuid, qint64 seq);
    // Lower-case hex SHA-256 of the compact JSON array [airportId, accountId].
    static QString ownerDigestOf(const QString& airportId, const QString& accountId);

    // Runs body on the chain for the owner of key (see the header comment).
    template <typename T> Future<T> runExclusive(const CsChatOwnerKey& key, std::function<T(const Place&)> body)
    {
        return m_chain.run<T>(std::function<QCoro::Task<T>()>([this, key, body] { return exclusive<T>(key, body); }));
    }

private:
    template <typename T> QCoro::Task<T> exclusive(CsChatOwnerKey key, std::function<T(const Place&)> body)
    {
        auto preparing = claimOwner(key);
        const Place place = co_await std::move(preparing);
        ensureOwner(key);
        if constexpr (std::is_void_v<T>) {
            body(place);
            ensureOwner(key);
        } else {
            T result = body(place);
            ensureOwner(key);
            co_return result;
        }
    }
    // Steps before the body: the owner checks, the wipe for another owner, the owner record and
    // the owner directory.
    QCoro::Task<Place> claimOwner(CsChatOwnerKey key);
    QCoro::Task<void> clearTask();
    QCoro::Task<std::optional<QByteArray>> fetchFromService(QString uuid, qint64 seq, qint64 generation);

    // Sealed files: the name they are bound to is the owner digest and the file name.
    std::optional<QByteArray> readSealed(const Place& place, const QString& fileName) const;
    void writeSealed(const Place& place, const QString& fileName, const QByteArray& plain) const;
    // Removes the oldest sessions' files (never the one just written) until the owner
    // directory is within its limit, then that session's oldest pictures.
    void keepWithinLimit(const Place& place, const QString& keptFile) const;
    void console(const QString& line) const;

    Dependencies m_deps;
    SerialLock m_chain;
    qint64 m_cacheGeneration = 0;
};
