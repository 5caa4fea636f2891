#pragma once

// The support chat's pictures over their own endpoint ("/api/v3/client/cs/image"): an upload
// (POST of the raw bytes) into a session and the download (GET) of one message's picture. Each
// request carries the session token, the tenant, device and key identifiers and a proof, an
// HMAC over the request's identity fields keyed from the session key. The upload is a durable
// client mutation: journalled before it is sent, with an idempotency key and a creation time
// that a repeat of the same picture in the same session sends again, and the authority pinned
// in the journal. Its reply is a signed, encrypted envelope; the download's is the picture.
//
// Threads: main thread; downloads may run side by side, each with its own HTTP client.

#include "app/api/pending_client_mutation.h"
#include "app/runtime/clock.h"
#include "app/runtime/json.h"
#include "app/support/cs_image_http.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class KeyManagerAccess;
class SecureStorageAccess;

struct CsImageScope {
    QString origin;
    QUrl originUrl;
    QString airportId;
    QString deviceId;
    QString accountOwner;
    QString sessionToken;
    QString keyId;
    QByteArray key;
    qint64 generation = 0;
};

class CsImageService {
public:
    static constexpr qint64 kImageLimit = 5242880;
    static constexpr qint64 kUploadBodyLimit = 5246976;
    static constexpr qint64 kUploadReplyLimit = 65536;
    static constexpr Duration kExchangeLimit = std::chrono::seconds(20);
    static constexpr qint64 kReplyWindowSeconds = 300;

    struct Dependencies {
        // The build's transport mode as its wire text; none when none is configured.
        std::function<std::optional<QString>()> transportMode;
        std::function<std::optional<QString>()> trustedOrigin;
        std::function<QString()> airportId;
        SecureStorageAccess* storage = nullptr; // "device_id" and the client mutation journal
        KeyManagerAccess* keys = nullptr;
        std::function<qint64()> sessionGeneration;
        std::function<std::unique_ptr<CsImageHttp>()> newHttp;
        Clock* clock = nullptr;
    };

    static CsImageService& instance();
    explicit CsImageService(Dependencies deps);

    // The message's seq (0 when the reply has none).
    QCoro::Task<qint64> upload(QString sessionUuid, QByteArray bytes, qint64 generation);
    // None for a seq that is not positive (no request) or an empty reply.
    QCoro::Task<std::optional<QByteArray>> download(QString sessionUuid, qint64 seq, qint64 generation);

    QCoro::Task<CsImageScope> resolveScope(qint64 generation);
    // SessionCacheStale when the origin, tenant, device, account owner or generation moved.
    QCoro::Task<void> checkScope(CsImageScope scope);

    // label holds its closing NUL. Lower-case hex HMAC-SHA256 of the transcript (label, then
    // each field as a 4-byte big-endian length and its UTF-8 bytes) under the UTF-8 of the
    // lower-case hex SHA-256 of key.
    static QString proof(const QByteArray& label, const QStringList& fields, const QByteArray& key);
    static QByteArray uploadLabel();
    static QByteArray downloadLabel();
    static QString sha256Hex(const QByteArray& bytes);

    // The reply bytes; EncryptedHttpException for a status outside 2xx or a reply over its limit.
    QCoro::Task<QByteArray> send(QByteArray method, QString proof, CsImageScope scope, QString sessionUuid, std::optional<qint64> seq,
        std::optional<PendingClientMutation> pending, std::optional<QByteArray> body);
    // The decrypted reply object of an upload.
    Json openResponse(const QByteArray& reply, const QByteArray& key) const;

private:
    QCoro::Task<QByteArray> exchangeWithin(std::shared_ptr<CsImageHttp> http, CsImageHttpRequest request);
    qint64 nowSeconds() const;
    QCoro::Task<std::optional<QString>> deviceId();

    Dependencies m_deps;
};
