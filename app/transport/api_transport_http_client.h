#pragma once

// The request client of the bootstrap GETs: offers each GET to the core's API transport first
// (8 s overall, 4 s for the entries) and hands it to the runtime's HTTP client when the core
// path does not take it.
//
// Main thread.

#include "app/transport/http_request_client.h"

#include <memory>

class ApiTransportConfigService;

class ApiTransportHttpClient final : public HttpRequestClient {
public:
    static constexpr Duration defaultLimit = std::chrono::seconds(8);
    static constexpr Duration entryBudget = std::chrono::seconds(4);

    // service null: the process-wide one; inner null: a PlatformHttpClient.
    explicit ApiTransportHttpClient(ApiTransportConfigService* service = nullptr, std::shared_ptr<HttpRequestClient> inner = nullptr);
    ~ApiTransportHttpClient() override;

    void setTimeLimit(Duration limit) override;
    QCoro::Task<HttpResponseHead> get(QUrl url, QMap<QString, QString> headers) override;
    QCoro::Task<std::optional<QByteArray>> readBody(qint64 maxBytes) override;
    void close() override;
    bool isClosed() const override { return *m_closed; }

private:
    ApiTransportConfigService* m_service;
    std::shared_ptr<HttpRequestClient> m_inner;
    std::shared_ptr<bool> m_closed = std::make_shared<bool>(false);
    std::optional<QByteArray> m_coreBody; // the one chunk of a core answer
    bool m_viaInner = false;
};
