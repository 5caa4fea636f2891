#pragma once

// The runtime's HTTP client (QNetworkAccessManager) with the application's TLS context, time
// limit and User-Agent (HttpOverrides), as an HttpRequestClient.

#include "app/transport/http_request_client.h"

#include <QNetworkProxy>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

class PlatformHttpClient final : public HttpRequestClient {
public:
    PlatformHttpClient();
    ~PlatformHttpClient() override;

    void setTimeLimit(Duration limit) override { m_limit = limit; }
    // Each request goes through the proxy this answers when the request is sent.
    void setProxySource(std::function<QNetworkProxy()> proxy) { m_proxy = std::move(proxy); }
    // The longest wait for the connection, or for data on it; the time limit still bounds the
    // whole request. Without it, the runtime's connection time-out holds.
    void setConnectionTimeout(Duration timeout) { m_connectionTimeout = timeout; }
    QCoro::Task<HttpResponseHead> get(QUrl url, QMap<QString, QString> headers) override;
    QCoro::Task<std::optional<QByteArray>> readBody(qint64 maxBytes) override;
    void close() override;
    bool isClosed() const override { return m_closed; }

    struct Exchange;

private:
    std::unique_ptr<QNetworkAccessManager> m_manager;
    std::shared_ptr<Exchange> m_exchange;
    Duration m_limit = std::chrono::seconds(30);
    std::function<QNetworkProxy()> m_proxy;
    std::optional<Duration> m_connectionTimeout;
    bool m_closed = false;
};
