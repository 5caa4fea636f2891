#include "app/transport/middleware_failover.h"

#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/last_middleware_failure.h"
#include "app/transport/middleware_health.h"
#include "app/transport/network_failure.h"

#include <QUrl>

namespace {

void recordFailure(int candidates, int dns, int transport)
{
    LastMiddlewareFailure::current() = LastMiddlewareFailure { candidates, dns, transport, Clock::instance().wallNow() };
}

} // namespace

MiddlewareFailover::MiddlewareFailover(Dependencies deps)
    : m_deps(std::move(deps))
{
}

bool MiddlewareFailover::isRetryableStatus(const QString& body, const StatusPredicate& predicate, int status)
{
    if (predicate && status != 200 && predicate(status, body))
        return false;
    return status == 408 || (status >= 500 && status <= 599);
}

bool MiddlewareFailover::isRetryableTransportError(const std::exception_ptr& error)
{
    return networkFailureOf(error) != NetworkFailure::none;
}

bool MiddlewareFailover::isHostLookupFailure(const std::exception_ptr& error)
{
    return networkFailureOf(error) == NetworkFailure::hostLookup;
}

QString MiddlewareFailover::safeUrlHost(const QString& url)
{
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return QStringLiteral("<unparseable-url>");
    return parsed.host().toLower();
}

QCoro::Task<MiddlewareResponse> MiddlewareFailover::run(Run run)
{
    m_deps.ensureScope(run.tenantId, run.sessionGeneration);
    const QStringList candidates = m_deps.baseUrls();
    if (candidates.isEmpty())
        throw EncryptedHttpException(QStringLiteral("No middleware available"), 0);
    int dnsFailures = 0;
    int transportFailures = 0;
    qint64 affinity = run.affinityGeneration;
    const int n = int(candidates.size());
    for (int i = 0; i < n; ++i) {
        const QString& base = candidates[i];
        const QString url = base + run.apiPath;
        const bool more = run.allowRetry && i < n - 1;
        std::exception_ptr failure;
        try {
            m_deps.ensureScope(run.tenantId, run.sessionGeneration);
            const Json body = run.buildBody();
            m_deps.ensureScope(run.tenantId, run.sessionGeneration);
            TetherResponse response = co_await m_deps.post(url, body, run.headers, attemptTimeout);
            m_deps.ensureScope(run.tenantId, run.sessionGeneration);
            bool usable = true;
            if (response.statusCode == 200) {
                const std::optional<Json> parsed = parseJson(response.body.toUtf8());
                usable = parsed && parsed->is_object();
            }
            consolePrint(QStringLiteral("[EncryptedHttp] %1 -> %2, status=%3").arg(run.label, safeUrlHost(url)).arg(response.statusCode));
            if (isRetryableStatus(response.body, run.statusPredicate, response.statusCode)) {
                affinity = m_deps.middleware->recordFailure(base, run.sessionGeneration, run.tenantId, affinity);
                if (more) {
                    consolePrint(QStringLiteral("[EncryptedHttp] Retryable middleware status %1 from %2, trying next candidate")
                                     .arg(response.statusCode)
                                     .arg(safeUrlHost(base)));
                    continue;
                }
                co_return MiddlewareResponse { base, std::move(response), affinity };
            }
            if (usable) {
                m_deps.middleware->recordSuccessIfOwner(base, run.tenantId);
                co_return MiddlewareResponse { base, std::move(response), affinity };
            }
            affinity = m_deps.middleware->recordFailure(base, run.sessionGeneration, run.tenantId, affinity);
            if (more) {
                consolePrint(
                    QStringLiteral("[EncryptedHttp] 200 with non-JSON body from %1 (captive portal / error page?), trying next candidate")
                        .arg(safeUrlHost(base)));
                continue;
            }
            co_return MiddlewareResponse { base, std::move(response), affinity };
        } catch (...) {
            failure = std::current_exception();
        }
        if (!isRetryableTransportError(failure)) {
            recordFailure(n, dnsFailures, transportFailures);
            std::rethrow_exception(failure);
        }
        affinity = m_deps.middleware->recordFailure(base, run.sessionGeneration, run.tenantId, affinity);
        transportFailures += 1;
        if (isHostLookupFailure(failure))
            dnsFailures += 1;
        if (more) {
            consolePrint(QStringLiteral("[EncryptedHttp] Retryable middleware transport error from %1: %2. Trying next candidate")
                             .arg(safeUrlHost(base), redactSensitive(describeException(failure))));
            continue;
        }
        recordFailure(n, dnsFailures, transportFailures);
        std::rethrow_exception(failure);
    }
    // Every candidate was tried; the last one always ends the loop above.
    throw EncryptedHttpException(QStringLiteral("No middleware available"), 0);
}
