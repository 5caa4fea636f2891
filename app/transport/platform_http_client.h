#pragma once

// The runtime's HTTP client (QNetworkAccessManager) with the application's TLS context, time
// limit and User-Agent (HttpOverrides), as an HttpRequestClient.

#include "app/transport/http_request_client.h"

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

class PlatformHttpClient final : public HttpRequestClient {
public:
    PlatformHttpClient();
    ~PlatformHttpClient() override;

    void setTimeLimit(Duration limit) override { m_limit = limit; }
    QCoro::Task<HttpResponseHead> get(QUrl url, QMap<QString, QString> headers) override;
    QCoro::Task<std::optional<QByteArray>> readBody(qint64 maxBytes) override;
    void close() override;
    bool isClosed() const override { return m_closed; }

    struct Exchange;

private:
    std::unique_ptr<QNetworkAccessManager> m_manager;
    std::shared_ptr<Exchange> m_exchange;
    Duration m_limit = std::chrono::seconds(30);
    bool m_closed = false;
};
