#pragma once

// The one path by which the client sends its query bodies to the service: seals the body with
// the session's AES key and signs the sealed form, posts it through the middleware failover
// over the own HTTP client, checks the service's outer answer, opens and checks the sealed
// reply, retries once after a key refresh when the service says the key is no longer good,
// and returns the decoded inner reply. Any error that leaves postEncrypted carries the
// request's trace identifier.
//
// Main thread; several calls may run at once. Each envelope and each reply check uses its
// own cipher, so calls share no cipher state. Only the JSON decoding of the large replies
// moves to a worker.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/transport/middleware_failover.h"
#include "app/transport/single_flight.h"
#include "app/transport/tether_response.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class CoreLibraryAccess;
class MiddlewareHealth;
class RequestScopeCheck;
class SessionKeySource;
class TransportSecureStore;

// What a caller of EncryptedHttp::postEncrypted may change about one request.
struct EncryptedHttpOptions {
    MiddlewareFailover::StatusPredicate statusPredicate;
    std::optional<QString> keyId;
    bool allowKeyRefreshRetry = true;
    std::optional<QString> traceId;
    // The outer and the inner reply are parsed, and onReplyText and onReplyText2 run, on a
    // worker: plain values only there.
    bool decodeOffMainThread = false;
    std::optional<QString> expectedDeviceId;
    HttpHeaders extraHeaders;
    std::optional<QByteArray> authorityKey;
    // Receives the length of a 200 reply as it came, before anything of it is decoded; may
    // throw to refuse it.
    std::function<void(qint64 rawBytes)> onRawReplySize;
    // Receive the decrypted reply text before it is parsed; may throw to refuse it.
    std::function<void(const QString& text)> onReplyText;
    std::function<void(const QString& text)> onReplyText2;
};

class EncryptedHttp {
public:
    static constexpr qint64 timestampWindowSeconds = 300;
    static constexpr qint64 identityReplyLimit = 98304;
    static constexpr qint64 replyBodyKeepLimit = 65536;
    static constexpr Duration keyRefreshLimit = std::chrono::seconds(30);

    struct Dependencies {
        SessionKeySource* keys = nullptr;
        TransportSecureStore* storage = nullptr;
        MiddlewareHealth* middleware = nullptr;
        CoreLibraryAccess* core = nullptr;
        const RequestScopeCheck* scope = nullptr;
        MiddlewareFailover::Post post; // TetherClient::postJson
        // The candidate base URLs: the tenant's trusted origin, when there is one.
        std::function<QStringList()> requestBaseUrls;
        // Every reply's headers, once the request's scope still holds (entryPoolVersionHeader).
        std::function<void(const QMap<QString, QString>& headers)> replyHeaders;
        // The build's client transport mode as its wire text.
        QString transportMode = QStringLiteral("v3-required");
    };

    using Options = EncryptedHttpOptions;

    // Over the API client's key manager, secure storage, middleware manager, core access and
    // request scope (wired in app/api/).
    static EncryptedHttp& instance();
    explicit EncryptedHttp(Dependencies deps);
    ~EncryptedHttp();

    // The inner reply object ("c", "m", "d", ...).
    QCoro::Task<Json> postEncrypted(
        Json body, bool allowMiddlewareRetry, QString apiPath, qint64 sessionGeneration, QString tenantId, Options options = {});

    // Makes the instance ready once (later callers join a running initialization); the
    // start-up security initializer calls it with the fast key fetch.
    Future<void> initialize(bool fast = false);
    bool isInitialized() const { return m_initialized; }
    // One key refresh at a time; the others wait for its outcome. Never longer than 30 s.
    Future<bool> refreshKeyLocked();
    // Zeroes the session key and forgets the ready state and a pending key refresh: the next
    // request initialises again (the local identity reset).
    void wipe();

    // {"encrypted_data", "iv", "tag", "timestamp", "signature"} of body sealed under key.
    static Json buildRequestEnvelope(const Json& body, const QByteArray& key);
    // The decrypted reply text, or EncryptedHttpException (code 500) for a refused reply.
    static QString openResponseEnvelope(const Json& reply, const QByteArray& key);
    // Throws EncryptedHttpException when signature is not the hex HMAC of signedText.
    static void verifyEnvelopeSignature(const QByteArray& hmacKey, const Json& signature, const QString& signedText);
    // The outer code's failure.
    [[noreturn]] static void raiseOuterError(qint64 code, const Json& reply);
    // UTF-8 of the lower-case hex SHA-256 of the session key.
    static QByteArray hmacKeyFor(const QByteArray& sessionKey);

    static bool isSupportedRoute(const QString& apiPath);

private:
    QCoro::Task<Json> send(Json body, bool allowMiddlewareRetry, QString apiPath, qint64 sessionGeneration, QString tenantId,
        Options options, QString traceId);
    QCoro::Task<void> runInitialize(bool fast);
    QCoro::Task<bool> runRefresh(Completer<bool> pending);

    Dependencies m_deps;
    std::unique_ptr<MiddlewareFailover> m_failover;
    QByteArray m_sessionKey;
    bool m_initialized = false;
    SingleFlight<void> m_initFlight;
    std::optional<Future<bool>> m_refreshInFlight;
};
