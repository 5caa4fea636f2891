#pragma once

// Sends the client mutations of the route table on their generation-3 routes with the
// client's authority (session token, account owner, session key). An effect mutation is
// journaled before it is sent and its record removed once the service confirms it, so a
// repeat reuses its operation identifier ("idempotency-key") and creation time; a check
// mutation is sent at once.
//
// Main thread. Preparations of effect mutations run one at a time in the order they arrive;
// the requests themselves are not serialised. A change of tenant, bootstrap or session during
// a call ends it with SessionCacheStale and drops the reply.

#include "app/api/client_mutation_routes.h"
#include "app/api/pending_client_mutation.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class EncryptedHttp;
class KeyManagerAccess;
class ProviderCoreAccess;
class RequestScope;
class SecureStorageAccess;
class WriteChain;

struct ClientMutationAuthority {
    std::optional<QString> sessionToken;
    QString accountOwner;
    QString keyId;
    QByteArray key;
};

struct ClientMutationRequest {
    ClientMutationRouteSpec row;
    Json params = Json::object();
    std::optional<QString> sessionToken;
    std::optional<PendingClientMutation> record;
    QString tenant;
    QString device;
    qint64 sessionGeneration = 0;
    ClientMutationAuthority authority;
};

class ClientMutationExecutor {
public:
    using OnReply = std::function<QCoro::Task<void>(Json data)>;

    struct Dependencies {
        const RequestScope* scope = nullptr;
        std::function<qint64()> bootstrapGeneration;
        std::function<bool()> hasTrustedOrigin;
        SecureStorageAccess* storage = nullptr;
        KeyManagerAccess* keys = nullptr;
        // ApiConfig.readSessionToken, when the key manager has no token.
        std::function<QCoro::Task<std::optional<QString>>()> readSessionToken;
        EncryptedHttp* http = nullptr;
        ProviderCoreAccess* core = nullptr;
        // The site capability map sent as "geo_caps" with routing-rules operations.
        std::function<Json()> siteCapabilities;
    };

    static ClientMutationExecutor& instance();
    explicit ClientMutationExecutor(Dependencies deps);
    ~ClientMutationExecutor();

    // The reply's "d".
    QCoro::Task<Json> run(QString action, Json params, qint64 sessionGeneration, std::optional<Json> selection, OnReply onReply = {});
    // The inner reply object.
    QCoro::Task<Json> sendClientMutation(ClientMutationRequest request);

private:
    Dependencies m_deps;
    std::unique_ptr<WriteChain> m_preparation;
};
