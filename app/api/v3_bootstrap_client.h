#pragma once

// Fetches the service's public generation-3 bootstrap document "client-bootstrap@1" for one
// tenant from a short list of built-in origins, checks it field by field and turns it into an
// AirportConfig; fetches the client contract from the origin that answered. Only HTTPS
// origins without user information, bounded texts without control characters, the exact
// document name and version, and bodies of at most 64 KiB with a JSON content type pass.
//
// No state changes after construction; every request uses its own request client. Main thread.

#include "app/api/airport_config.h"
#include "app/runtime/clock.h"
#include "app/transport/http_request_client.h"

#include <qcoro/qcorotask.h>

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class V3BootstrapClient {
public:
    static constexpr Duration totalBudget = std::chrono::seconds(20);
    static constexpr Duration attemptLimit = std::chrono::seconds(8);
    static constexpr qint64 maxBodyBytes = 65536;

    using RequestClientFactory = std::function<std::shared_ptr<HttpRequestClient>()>;

    struct FetchResult {
        AirportConfig config;
        QString origin;
    };

    // origins: the built-in list (the first 64 are normalised; bad ones are skipped, later
    // duplicates dropped). factory null: the API transport's request client.
    explicit V3BootstrapClient(const QStringList& origins, RequestClientFactory factory = {});

    const QStringList& origins() const { return m_origins; }

    // Raises ClientBootstrapException.
    QCoro::Task<FetchResult> fetch(QString tenant) const;
    // The contract ("data" of a {"code": 0} reply, else the whole object), or none on any failure.
    QCoro::Task<std::optional<Json>> fetchContract(QString origin, QString tenant) const;

    // The validated configuration object, or ClientBootstrapException (kind schemaInvalid with
    // the failing path as detail, or scopeMismatch).
    static Json parseClientBootstrap(const Json& value, const QString& tenant);

    static bool isValidScope(const QString& tenant);
    static bool isUnsafeUrlText(const QString& text);
    static bool isHttpsUrl(const QString& text);
    static std::optional<QString> normalizeOrigin(const QString& text);
    static bool isJsonContentType(const std::optional<QString>& value);

private:
    QCoro::Task<FetchResult> attempt(QString origin, QString tenant, Duration limit) const;

    QStringList m_origins;
    RequestClientFactory m_factory;
};

// The bootstrap GET shared by bootstrap and contract: the decoded JSON value, or
// ClientBootstrapException for a refused status, size, content type or body.
QCoro::Task<Json> bootstrapGet(std::shared_ptr<HttpRequestClient> client, QString origin, QString path, QString tenant);
