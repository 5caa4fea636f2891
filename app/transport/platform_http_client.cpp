#include "app/transport/platform_http_client.h"

#include "app/runtime/timeout.h"
#include "app/transport/http_overrides.h"
#include "app/transport/qt_network_errors.h"
#include "app/transport/transport_state_error.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

struct PlatformHttpClient::Exchange {
    QNetworkReply* reply = nullptr;
    Completer<void> head;
    Completer<void> finished;
    QByteArray body;
    qint64 maxBytes = -1; // -1: not known yet, keep everything that arrives
    bool overLimit = false;
    bool certificateRefused = false; // the handshake reported certificate errors

    void take()
    {
        if (!reply || overLimit)
            return;
        body += reply->readAll();
        if (maxBytes >= 0 && body.size() > maxBytes) {
            overLimit = true;
            reply->abort();
        }
    }
};

namespace {

[[noreturn]] void raiseNetworkError(QNetworkReply* reply, bool certificateRefused)
{
    std::rethrow_exception(networkReplyFailure(reply->error(), reply->errorString(), certificateRefused));
}

} // namespace

PlatformHttpClient::PlatformHttpClient()
    : m_manager(HttpOverrides::createClient())
{
}

PlatformHttpClient::~PlatformHttpClient()
{
    close();
}

QCoro::Task<HttpResponseHead> PlatformHttpClient::get(QUrl url, QMap<QString, QString> headers)
{
    if (m_closed)
        throw TransportStateError(QStringLiteral("Client closed: ") + url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
    if (m_exchange)
        throw TransportStateError(QStringLiteral("one request per client"));
    QNetworkRequest request(url);
    HttpOverrides::prepare(request);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    const qint64 connectionTimeoutMs = m_connectionTimeout ? m_connectionTimeout->count() : HttpOverrides::connectionTimeoutMs;
    request.setTransferTimeout(int(std::min<qint64>(m_limit.count(), connectionTimeoutMs)));
    for (auto it = headers.begin(); it != headers.end(); ++it)
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());

    if (m_proxy)
        m_manager->setProxy(m_proxy());
    auto exchange = std::make_shared<Exchange>();
    m_exchange = exchange;
    QNetworkReply* reply = m_manager->get(request);
    exchange->reply = reply;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [exchange] { exchange->head.complete(); });
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [exchange] { exchange->certificateRefused = true; });
    QObject::connect(reply, &QIODevice::readyRead, reply, [exchange] {
        exchange->head.complete();
        exchange->take();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [exchange] {
        exchange->take();
        exchange->head.complete();
        exchange->finished.complete();
    });

    co_await withTimeout(exchange->head.future(), m_limit);
    if (m_exchange != exchange)
        throw TransportStateError(QStringLiteral("Client closed"));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // No head at all: the request failed before an answer.
        raiseNetworkError(reply, exchange->certificateRefused);
    }
    HttpResponseHead head;
    head.status = status.toInt();
    for (const auto& [name, value] : reply->rawHeaderPairs())
        head.headers.insert(QString::fromLatin1(name).toLower(), QString::fromLatin1(value));
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid())
        head.contentLength = length.toLongLong();
    co_return head;
}

QCoro::Task<std::optional<QByteArray>> PlatformHttpClient::readBody(qint64 maxBytes)
{
    std::shared_ptr<Exchange> exchange = m_exchange;
    if (!exchange || m_closed)
        throw TransportStateError(QStringLiteral("Client closed"));
    exchange->maxBytes = maxBytes;
    exchange->take();
    co_await withTimeout(exchange->finished.future(), m_limit);
    if (exchange->overLimit)
        co_return std::nullopt;
    if (!exchange->reply)
        throw TransportStateError(QStringLiteral("Client closed"));
    if (exchange->reply->error() != QNetworkReply::NoError && !isHttpStatusError(exchange->reply->error()))
        raiseNetworkError(exchange->reply, exchange->certificateRefused);
    co_return QByteArray(exchange->body);
}

void PlatformHttpClient::close()
{
    if (m_closed)
        return;
    m_closed = true;
    if (m_exchange && m_exchange->reply) {
        QNetworkReply* reply = m_exchange->reply;
        m_exchange->reply = nullptr;
        reply->disconnect();
        reply->abort();
        reply->deleteLater();
        m_exchange->head.failWith(TransportStateError(QStringLiteral("Client closed")));
        m_exchange->finished.failWith(TransportStateError(QStringLiteral("Client closed")));
    }
    m_exchange.reset();
}
