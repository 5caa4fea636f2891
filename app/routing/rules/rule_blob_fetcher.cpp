#include "app/routing/rules/rule_blob_fetcher.h"

#include "app/platform/crypto.h"
#include "app/routing/rule_text.h"
#include "app/transport/download_too_large_error.h"
#include "app/transport/http_downloads.h"

#include <QRegularExpression>

namespace {

const QString kDeadlineText = QStringLiteral("V3 rule blob request deadline exceeded");

bool matchesSegment(const QString& text)
{
    static const QRegularExpression segment(QStringLiteral("^[A-Za-z0-9._~-]+$"));
    return !text.isEmpty() && segment.match(text).hasMatch();
}

bool isLowerHex64(const QString& text)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(text).hasMatch();
}

} // namespace

RuleBlobFetcher::RuleBlobFetcher(RuleBlobAccess& access, Clock& clock)
    : m_access(access)
    , m_clock(clock)
{
}

QCoro::Task<RulesBlobResponse> RuleBlobFetcher::fetchPackBlob(
    QString airportId, std::optional<QString> etag, QString digest, QString version)
{
    if (!matchesSegment(airportId) || !matchesSegment(version) || !isLowerHex64(digest))
        throw RulesBlobHttpError(QStringLiteral("invalid V3 routing blob identity"));
    const QUrl url = m_access.blobUrl({ QStringLiteral("api"), QStringLiteral("v3"), QStringLiteral("client"), QStringLiteral("rules"),
        QStringLiteral("routing"), airportId, version + QLatin1Char('.') + digest.left(16) + QStringLiteral(".twrb") });
    co_return co_await fetchRuleBlob(url, airportId, etag, digest, packCap, packCap);
}

QCoro::Task<RulesBlobResponse> RuleBlobFetcher::fetchSubscriptionBlob(QString airportId, QString digest)
{
    const QString lowered = digest.toLower();
    if (!isLowerHex64(lowered))
        throw RulesBlobHttpError(QStringLiteral("invalid V3 subscription blob identity"));
    if (!matchesSegment(airportId))
        throw RulesBlobHttpError(QStringLiteral("invalid V3 subscription airport identity"));
    const QUrl url = m_access.blobUrl({ QStringLiteral("api"), QStringLiteral("v3"), QStringLiteral("client"), QStringLiteral("rules"),
        QStringLiteral("subscription"), lowered + QStringLiteral(".twrb") });
    co_return co_await fetchRuleBlob(url, airportId, std::nullopt, lowered, subscriptionCap, subscriptionCap);
}

QCoro::Task<RulesBlobResponse> RuleBlobFetcher::fetchRuleBlob(
    QUrl url, QString airportId, std::optional<QString> etag, QString expectedDigest, qint64 cap, qint64 ceiling)
{
    if (cap < 1 || cap > ceiling)
        throw RulesBlobHttpError(QStringLiteral("invalid V3 blob size limit"));
    const RuleBlobScope scope = co_await m_access.captureScope(airportId);
    m_access.checkScope(scope);

    const Duration started = m_clock.monotonicNow();
    const auto remaining = [this, started] { return budget - (m_clock.monotonicNow() - started); };
    if (remaining() <= Duration(0))
        throw TimeoutError(kDeadlineText);

    DownloadRequest request;
    request.url = url;
    request.sizeCap = cap;
    request.timeout = remaining();
    request.headTimeout = std::min(connectTimeout, remaining());
    request.clock = &m_clock;
    request.headers = { { "Authorization", (QStringLiteral("Bearer ") + scope.token).toUtf8() }, { "X-Airport-ID", airportId.toUtf8() },
        { "X-Device-ID", scope.deviceId.toUtf8() }, { "X-Key-ID", scope.keyId.toUtf8() },
        { "Accept", "application/vnd.tarnwell.rules+bin, application/octet-stream" } };
    if (etag && !etag->isEmpty())
        request.headers.append({ "If-None-Match", etag->toUtf8() });

    // Only a 200 body is taken; any other answer is read no further than the cap either.
    DownloadReply reply;
    std::exception_ptr failure;
    try {
        QCoro::Task<DownloadReply> fetching = HttpDownloads::fetch(std::move(request));
        reply = co_await std::move(fetching);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const TimeoutError&) {
            throw TimeoutError(kDeadlineText);
        } catch (const DownloadTooLargeError& tooLarge) {
            if (tooLarge.status() == 200)
                throw RulesBlobHttpError(QStringLiteral("V3 rule blob exceeds size limit"));
            throw RulesBlobHttpError(QStringLiteral("V3 rule blob fetch failed"));
        } catch (...) {
            throw RulesBlobHttpError(QStringLiteral("V3 rule blob fetch failed"));
        }
    }
    const int status = reply.status;
    if (status == 304)
        throw RulesBlobNotModified();
    if (status != 200)
        throw RulesBlobHttpError(QStringLiteral("V3 rule blob fetch failed"));
    const bool hasDigestHeader = reply.headers.contains(QStringLiteral("x-twrb-sha256"));
    const QString digestHeader = reply.headers.value(QStringLiteral("x-twrb-sha256"));
    const QString etagHeader = reply.headers.value(QStringLiteral("etag"));

    const QString expected = expectedDigest.toLower();
    if (Crypto::hex(Crypto::sha256(reply.body)) != expected)
        throw RulesBlobHttpError(QStringLiteral("V3 rule blob digest mismatch"));
    RulesBlobResponse response;
    if (hasDigestHeader) {
        const QString header = trimmedText(digestHeader).toLower();
        if (header != expected)
            throw RulesBlobHttpError(QStringLiteral("V3 rule blob response digest mismatch"));
        response.sha256 = header;
    }
    m_access.checkScope(scope);
    response.body = std::move(reply.body);
    if (!etagHeader.isEmpty())
        response.etag = trimmedText(etagHeader);
    co_return response;
}
