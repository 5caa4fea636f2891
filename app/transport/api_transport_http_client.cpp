#include "app/transport/api_transport_http_client.h"

#include "app/transport/api_transport_config_service.h"
#include "app/transport/platform_http_client.h"
#include "app/transport/transport_state_error.h"

ApiTransportHttpClient::ApiTransportHttpClient(ApiTransportConfigService* service, std::shared_ptr<HttpRequestClient> inner)
    : m_service(service ? service : &ApiTransportConfigService::instance())
    , m_inner(inner ? std::move(inner) : std::make_shared<PlatformHttpClient>())
{
    m_inner->setTimeLimit(defaultLimit);
}

ApiTransportHttpClient::~ApiTransportHttpClient()
{
    close();
}

void ApiTransportHttpClient::setTimeLimit(Duration limit)
{
    m_inner->setTimeLimit(limit);
}

QCoro::Task<HttpResponseHead> ApiTransportHttpClient::get(QUrl url, QMap<QString, QString> headers)
{
    auto closedError = [&url] {
        return TransportStateError(QStringLiteral("Client closed: ") + url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
    };
    if (*m_closed)
        throw closedError();
    ApiTransportConfigService::SendRequest request;
    request.url = url;
    request.method = QStringLiteral("GET");
    request.allowRefresh = true;
    request.overallTimeout = defaultLimit;
    request.entryBudget = entryBudget;
    std::shared_ptr<bool> closed = m_closed;
    request.cancelled = [closed] { return *closed; };
    for (auto it = headers.begin(); it != headers.end(); ++it)
        request.headers.append({ it.key(), it.value() });
    const std::optional<CoreTransportResponse> viaCore = co_await m_service->sendViaCore(request);
    if (*closed)
        throw closedError();
    if (!viaCore) {
        m_viaInner = true;
        co_return co_await m_inner->get(url, headers);
    }
    HttpResponseHead head;
    head.status = viaCore->statusCode;
    for (auto it = viaCore->headers.begin(); it != viaCore->headers.end(); ++it)
        head.headers.insert(it.key().toLower(), it.value());
    head.contentLength = viaCore->body.size();
    m_coreBody = viaCore->body;
    co_return head;
}

QCoro::Task<std::optional<QByteArray>> ApiTransportHttpClient::readBody(qint64 maxBytes)
{
    if (*m_closed)
        throw TransportStateError(QStringLiteral("Client closed"));
    if (m_viaInner)
        co_return co_await m_inner->readBody(maxBytes);
    if (!m_coreBody)
        throw TransportStateError(QStringLiteral("no request sent"));
    if (m_coreBody->size() > maxBytes)
        co_return std::nullopt;
    co_return QByteArray(*m_coreBody);
}

void ApiTransportHttpClient::close()
{
    *m_closed = true;
    m_inner->close();
}
