#pragma once

// Owns the session's AES key: the 32-byte key with which the encrypted HTTP layer seals every
// request, and its metadata. The key lives in the client identity key bundle (a scoped slot of
// secure storage); every use runs under one key lock, which reads the bundle again, settles a
// journalled key operation left from an earlier run, and registers or refreshes the key with
// the service when there is none or it expired.
//
// Also the owner of the client identity stores: the scope (tenant, device, account owner and
// the two generations), the session bundle's session token and account owner, the commit of a
// sign-in result into the bundle, and the journal of pending key operations, whose replacement
// private keys are stored as integrity-tagged blobs.
//
// Threads: main thread only.

#include "app/identity/client_identity_scope.h"
#include "app/identity/key_info.h"
#include "app/identity/pending_key_operation.h"
#include "app/identity/rsa_key_service.h"
#include "app/runtime/clock.h"
#include "app/runtime/json.h"
#include "app/storage/secure/async_lock.h"
#include "app/transport/tether_response.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class SecureStorageAccess;
class SessionCacheAccess;

class KeyManager {
public:
    using Post = std::function<QCoro::Task<TetherResponse>(QString url, Json body, HttpHeaders headers, Duration timeout)>;

    struct Dependencies {
        SecureStorageAccess* storage = nullptr;
        SessionCacheAccess* sessions = nullptr;
        // The current tenant (the built-in default when none is configured).
        std::function<QString()> airportId;
        // Advances each time the service configuration applies a fetched bootstrap.
        std::function<qint64()> airportGeneration;
        // The origin of the loaded bootstrap when it belongs to the current tenant.
        std::function<std::optional<QString>()> trustedOrigin;
        // The installation salt (32 bytes), none while there is none.
        std::function<std::optional<QByteArray>()> installSalt;
        Post post; // TetherClient::postJson
        Clock* clock = nullptr;
        // A new RSA key pair; the process-wide instance makes it on a worker thread.
        std::function<QCoro::Task<RsaKeyPair>()> generateKeyPair;
        // Whether a provisional device identifier from a waiver still waits to be settled, and
        // what settles it (the device manager's resolve); both may be left empty.
        std::function<bool()> needsProvisionalSettle;
        std::function<QCoro::Task<void>()> settleDeviceId;
    };

    // Named arguments of commitSessionBundle.
    struct SessionCommit {
        bool clearRefreshCredential = false;
        qint64 generation = 0;
        std::optional<QString> sessionToken; // none: the session is cleared from the bundle
        std::optional<QString> accountOwner;
        std::optional<Json> completedAuthData;
        std::optional<QString> completedAuthOperation;
        std::optional<QString> expectedAirportId;
        std::optional<qint64> expectedAirportGeneration;
        std::optional<QString> expectedDeviceId;
        std::optional<QString> expectedKeyId;
        std::optional<QString> refreshCredential;
    };

    static KeyManager& instance();
    explicit KeyManager(Dependencies deps);

    // The 32-byte session key of the stored bundle, registering or refreshing it first when
    // needed. Every failure reaches the caller, after the lock is released.
    // qrToken: the token of a token-login link whose sign-in is running; a registration this
    // call sends carries it (and then no refresh credential).
    QCoro::Task<QByteArray> getKey(std::optional<QString> qrToken = std::nullopt);
    // Rotates the key even when it has not expired; false on any failure, never throws.
    QCoro::Task<bool> refreshKey();
    using KeyAction = std::function<QCoro::Task<Json>(QByteArray key, QString keyId)>;
    // Runs action with the current key and its identifier, inside the key lock.
    QCoro::Task<Json> withKeyLock(KeyAction action, std::optional<QString> qrToken = std::nullopt);

    // Metadata of the key last installed from the bundle; none after invalidateCache.
    const std::optional<KeyInfo>& keyInfo() const { return m_keyInfo; }
    const std::optional<QString>& keyHash() const { return m_keyHash; }
    void invalidateCache();
    // Zeroes the in-memory key and the cached integrity key and drops them with the metadata.
    void wipeSessionKeyMaterial();
    // The origin for key operations: the trusted origin of the loaded bootstrap.
    std::optional<QString> primaryBaseUrl() const;

    // The private-key blob under the installation's integrity key.
    QString encodePrivateKey(const RsaPrivateKey& key);
    RsaPrivateKey decodePrivateKey(const QString& text);
    std::optional<QByteArray> integrityKey();

    // The scope of the identity records now. Throws IdentityStateError ("V3 bootstrap
    // unavailable", "V3 device unavailable") and IdentityScopeChanged.
    QCoro::Task<ClientIdentityScope> resolveIdentityScope(bool requireBootstrap = true);
    // Throws IdentityScopeChanged unless every member of scope still holds.
    QCoro::Task<void> verifyScopeCurrent(ClientIdentityScope scope);
    // The key bundle entry of the current tenant and device, or none.
    QCoro::Task<std::optional<Json>> readSessionBundle();
    QCoro::Task<std::optional<QString>> sessionToken();
    QCoro::Task<std::optional<QString>> accountOwner();
    // Writes a sign-in result into the key bundle, or clears the session from it. Throws
    // SessionCacheStale when the session or the configuration moved on; the stored bundle is
    // then as it was.
    QCoro::Task<void> commitSessionBundle(SessionCommit commit);

    // The journal of the scope's pending key operation. record and clear of every scope run
    // one at a time, in call order; read does not queue. A malformed entry is reported,
    // removed and read as none.
    QCoro::Task<std::optional<PendingKeyOperation>> readPendingOperation(ClientIdentityScope scope);
    // The operation stored: an entry already there wins.
    QCoro::Task<PendingKeyOperation> recordPendingOperation(PendingKeyOperation op);
    QCoro::Task<void> clearPendingOperation(PendingKeyOperation op);

    // Installs a bundle as the cached key. Throws IdentityStateError("invalid client key
    // bundle") unless it carries a 32-byte remote key with an identifier, an expiry and its hash.
    void adoptKeyBundle(const Json& bundle);

private:
    QCoro::Task<QByteArray> ensureV3Key(bool forceNew, std::optional<QString> qrToken);
    QCoro::Task<QByteArray> runV3KeyOperation(
        ClientIdentityScope scope, ClientIdentityOperationKind kind, std::optional<QString> credential, std::optional<QString> qrToken);
    QCoro::Task<QByteArray> sendKeyOperation(ClientIdentityScope scope, ClientIdentityOperationKind kind, PendingKeyOperation op,
        QString currentKeyId, std::optional<QString> credential);
    QCoro::Task<PendingKeyOperation> prepareKeyOperation(ClientIdentityScope scope, ClientIdentityOperationKind kind, QString currentKeyId,
        std::optional<QString> credential, std::optional<QString> qrToken);
    QCoro::Task<Json> postKeyOperation(QString path, HttpHeaders headers, Json body);
    QCoro::Task<void> dropPendingKeyOperation(PendingKeyOperation op);
    // The auth-journal gate before a rotation: passes, or moves a malformed journal aside.
    QCoro::Task<void> passAuthJournalGate(ClientIdentityScope scope, std::optional<Json> bundle);
    // True when the scope's entry is settled, stale (and removed) or absent; false for a
    // malformed journal or one changed meanwhile.
    QCoro::Task<bool> clearAuthJournalForRotation(ClientIdentityScope scope, std::optional<Json> bundle, Json journal);
    // True only when the journal held in memory was confirmed moved into its quarantine record.
    QCoro::Task<bool> quarantineAuthJournal(Json journal);
    using BundleTransform = std::function<Json(const std::optional<Json>& old)>;
    // Writes the bundle transform makes of the stored one for the scope's tenant and device,
    // as a guarded run of the session cache: puts the previous one back when the write fails,
    // or the scope or the session generation moved on meanwhile.
    QCoro::Task<void> writeBundleGuarded(ClientIdentityScope scope, BundleTransform transform);
    QCoro::Task<std::optional<Json>> readBundleEntry(ClientIdentityScope scope);
    QCoro::Task<void> writeBundleEntry(ClientIdentityScope scope, std::optional<Json> bundle, bool verifyAfter);
    QCoro::Task<std::optional<QString>> storedDeviceId();
    QCoro::Task<std::optional<PendingKeyOperation>> readPendingUnqueued(ClientIdentityScope scope);
    RsaKeyPair decodePendingKeyPair(const QString& privateKey, const QString& publicKey);
    qint64 nowSeconds() const;
    bool provisionalSettlePending() const;

    Dependencies m_deps;
    RsaKeyService m_rsa;
    std::optional<QByteArray> m_key;
    std::optional<KeyInfo> m_keyInfo;
    std::optional<QString> m_keyHash;
    std::optional<QByteArray> m_integrityKey;
    AsyncLock m_keyLock;
    AsyncLock m_journalQueue;
};
