#pragma once

// Runs the four identity-bound authentication actions ("auth.login", "auth.register",
// "auth.token_login", "auth.logout") one at a time, in arrival order. Each action is tied to
// the client identity (tenant, device, account owner, session key) and to its caller's
// session generation, and is journalled before it is sent, so that a lost reply is answered
// by sending the same operation again under the same idempotency key, or by the stored result
// once the key bundle shows it completed. A sign-in result is committed into the key bundle
// together with the identifier of the operation that produced it.
//
// Main thread only. The journal is the identity slot "security_client_identity_auth_operations".

#include "app/identity/key_manager.h"
#include "app/runtime/clock.h"
#include "app/runtime/json.h"
#include "app/runtime/serial_lock.h"
#include "app/transport/encrypted_http.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class AuthSessionAccess;
class SecureStorageAccess;

class ClientAuthLifecycle {
public:
    using Post
        = std::function<QCoro::Task<Json>(Json body, QString route, qint64 generation, QString airportId, EncryptedHttpOptions options)>;

    struct Dependencies {
        AuthSessionAccess* sessions = nullptr;
        SecureStorageAccess* storage = nullptr;
        // The current tenant (the built-in default when none is configured).
        std::function<QString()> airportId;
        std::function<qint64()> airportGeneration;
        std::function<std::optional<QString>()> trustedOrigin;
        std::function<QCoro::Task<std::optional<QString>>()> sessionToken;
        std::function<QCoro::Task<std::optional<QString>>()> accountOwner;
        std::function<QCoro::Task<Json>(KeyManager::KeyAction)> withKeyLock;
        std::function<QCoro::Task<bool>()> refreshKey;
        // The identifier of the key the encrypted HTTP layer holds now, none without one.
        std::function<std::optional<QString>()> installedKeyId;
        std::function<QCoro::Task<void>(KeyManager::SessionCommit)> commitSessionBundle;
        Post post; // EncryptedHttp::postEncrypted
        Clock* clock = nullptr;
        // A fresh lower-case version-4 UUID.
        std::function<QString()> newOperationId;
    };

    static ClientAuthLifecycle& instance();
    explicit ClientAuthLifecycle(Dependencies deps);

    // The reply's "d" object. ArgumentError "unsupported identity action" for other actions.
    QCoro::Task<Json> perform(QString action, Json params, qint64 generation);

    // The lower-case hex HMAC-SHA256 under key of the compact JSON [action, sorted params, session].
    static QString authRequestFingerprint(const QByteArray& key, const QString& action, const Json& params, const Json& session);
    // The journal key of a scope: hex SHA-256 of the compact JSON [tenant, device].
    static QString authJournalKey(const QString& airportId, const QString& deviceId);
    // Refuses a decrypted reply that is not {"v": 2, "c": integer, "d": object, "m": text}.
    static void validateV3AuthResponse(const QString& text);

    const std::optional<Json>& pendingLogout() const { return m_pendingLogout; }

private:
    struct Scope {
        QString action;
        Json params;
        qint64 generation = 0;
        QString airportId;
        qint64 airportGeneration = 0;
        QString deviceId;
    };
    struct Settled {
        std::optional<Json> stored;
        QString keyId;
        Json entry;
    };

    QCoro::Task<Json> performLocked(QString action, Json params, qint64 generation, bool retriedAfterKeyRefresh);
    QCoro::Task<Json> settle(QByteArray key, QString keyId, Scope scope);
    QCoro::Task<void> runOwedLogout(Scope scope);
    void checkScope(const Scope& scope) const;
    QCoro::Task<std::optional<Json>> readJournal();
    // Commits the journal read as expected with the scope's entry replaced (none removes it);
    // false when another writer changed it first.
    QCoro::Task<bool> commitJournal(std::optional<Json> expected, Json entries);
    // Removes the scope's entry when it still carries id; re-reads after a conflict.
    QCoro::Task<void> removeEntryIfStill(Scope scope, QString id);
    Json makeEntry(const Scope& scope, const QString& owner, const QString& keyId, const QByteArray& key, const Json& session);

    Dependencies m_deps;
    SerialLock m_queue;
    std::optional<Json> m_pendingLogout;
};
