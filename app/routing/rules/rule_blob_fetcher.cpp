#include "app/routing/rules/rule_blob_fetcher.h"

#include "app/platform/crypto.h"
#include "app/routing/rule_text.h"
#include "app/transport/http_overrides.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>

#include <memory>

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

// What the reply's signals collected by the time it finished.
struct Exchange {
    QByteArray body;
    qint64 drained = 0;
    qint64 cap = 0;
    int status = 0;
    bool headersSeen = false;
    bool tooLarge = false;
    bool timedOut = false;
    bool connectTimedOut = false;
    Completer<void> finished;
};

} // namespace

RuleBlobFetcher::RuleBlobFetcher(RuleBlobAccess& access, ClientFactory clients, Clock& clock)
    : m_access(access)
    , m_clients(clients ? std::move(clients) : ClientFactory([] { return HttpOverrides::createClient(); }))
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

    // The client goes with this request: closing it aborts whatever is still running.
    std::unique_ptr<QNetworkAccessManager, void (*)(QNetworkAccessManager*)> client(
        m_clients(), [](QNetworkAccessManager* c) { c->deleteLater(); });
    QNetworkRequest request(url);
    HttpOverrides::prepare(request);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setRawHeader("Authorization", (QStringLiteral("Bearer ") + scope.token).toUtf8());
    request.setRawHeader("X-Airport-ID", airportId.toUtf8());
    request.setRawHeader("X-Device-ID", scope.deviceId.toUtf8());
    request.setRawHeader("X-Key-ID", scope.keyId.toUtf8());
    request.setRawHeader("Accept", "application/vnd.tarnwell.rules+bin, application/octet-stream");
    if (etag && !etag->isEmpty())
        request.setRawHeader("If-None-Match", etag->toUtf8());

    QNetworkReply* reply = client->get(request);
    auto ex = std::make_shared<Exchange>();
    ex->cap = cap;
    QPointer<QNetworkReply> guard(reply);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, ex] {
        ex->headersSeen = true;
        ex->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (ex->status == 200 && length.isValid() && length.toLongLong() > ex->cap) {
            ex->tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply, ex] {
        if (ex->tooLarge)
            return;
        // Only a 200 body is kept; any other body is drained and dropped, never past the cap.
        const QByteArray chunk = reply->read(ex->cap + 1 - (ex->status == 200 ? ex->body.size() : 0));
        if (ex->status == 200) {
            ex->body += chunk;
            if (ex->body.size() > ex->cap) {
                ex->tooLarge = true;
                ex->body.clear();
                reply->abort();
            }
        } else if ((ex->drained += chunk.size()) > ex->cap) {
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [ex] { ex->finished.complete(); });
    TimerHandle deadline = m_clock.singleShot(remaining(), reply, [reply, ex] {
        ex->timedOut = true;
        reply->abort();
    });
    TimerHandle connectLimit = m_clock.singleShot(std::min(connectTimeout, remaining()), reply, [reply, ex] {
        if (!ex->headersSeen) {
            ex->connectTimedOut = true;
            reply->abort();
        }
    });
    co_await ex->finished.future();
    deadline.cancel();
    connectLimit.cancel();
    if (!guard)
        throw RulesBlobHttpError(QStringLiteral("V3 rule blob fetch failed"));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool hasDigestHeader = reply->hasRawHeader("x-twrb-sha256");
    const QByteArray digestHeader = reply->rawHeader("x-twrb-sha256");
    const QByteArray etagHeader = reply->rawHeader("etag");
    reply->deleteLater();

    if (ex->timedOut || ex->connectTimedOut)
        throw TimeoutError(kDeadlineText);
    if (ex->tooLarge)
        throw RulesBlobHttpError(QStringLiteral("V3 rule blob exceeds size limit"));
    if (status == 304)
        throw RulesBlobNotModified();
    if (status != 200)
        throw RulesBlobHttpError(QStringLiteral("V3 rule blob fetch failed"));

    const QString expected = expectedDigest.toLower();
    if (Crypto::hex(Crypto::sha256(ex->body)) != expected)
        throw RulesBlobHttpError(QStringLiteral("V3 rule blob digest mismatch"));
    RulesBlobResponse response;
    if (hasDigestHeader) {
        const QString header = trimmedText(QString::fromLatin1(digestHeader)).toLower();
        if (header != expected)
            throw RulesBlobHttpError(QStringLiteral("V3 rule blob response digest mismatch"));
        response.sha256 = header;
    }
    m_access.checkScope(scope);
    response.body = std::move(ex->body);
    if (!etagHeader.isEmpty())
        response.etag = trimmedText(QString::fromLatin1(etagHeader));
    co_return response;
}
