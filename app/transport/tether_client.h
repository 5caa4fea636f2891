#pragma once

#include "app/runtime/clock.h"
#include "app/runtime/json.h"
#include "app/transport/connection_pool.h"
#include "app/transport/tether_response.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QSet>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class RequestDeadline;
class SocketConnector;

// A request as offered to the native core's API transport before the socket path runs.
struct CoreTransportRequest {
    QUrl url;
    QString method;
    HttpHeaders headers;
    QByteArray body;
    Duration overallTimeout { 0 };
    Duration entryBudget { 0 };
};

struct CoreTransportResponse {
    int statusCode = 0;
    QMap<QString, QString> headers;
    QByteArray body;
};

// The application's own HTTP/1.1 client: writes the request head itself, frames the
// response itself, keeps connections in its ConnectionPool, connects through the
// application's resolver and TLS roots. Callers pass absolute http/https URLs and check
// the status themselves; transport failures are raised (TetherNetworkException,
// TetherMaybeSentException, HttpFormatError, TlsError, TimeoutError, SocketError,
// InvalidRequestError). Main thread; requests interleave at their waits.
class TetherClient {
public:
    static constexpr Duration defaultTimeout = std::chrono::seconds(20);
    static constexpr int maxRedirects = 5;

    // Returns a response when the core's transport took the request, none to use the
    // sockets; its errors reach the caller unchanged.
    using CoreTransport = std::function<QCoro::Task<std::optional<CoreTransportResponse>>(CoreTransportRequest)>;

    static TetherClient& instance();

    // connector null: the application's SocketConnector.
    explicit TetherClient(SocketConnector* connector = nullptr);
    ~TetherClient();

    static QString userAgent();
    static HttpHeaders withUserAgent(const HttpHeaders& headers);

    QCoro::Task<void> initialize();
    QCoro::Task<void> ensureInitialized();
    bool isInitialized() const { return m_initialized; }

    QCoro::Task<TetherResponse> postJson(QString url, Json body, HttpHeaders headers = {}, std::optional<Duration> timeout = std::nullopt);
    QCoro::Task<TetherResponse> get(QString url, HttpHeaders headers = {});
    QCoro::Task<TetherResponse> send(QString url, HttpHeaders headers, QString method, std::optional<Duration> timeout = std::nullopt,
        std::optional<QString> body = std::nullopt);

    void setCoreTransport(CoreTransport transport) { m_coreTransport = std::move(transport); }
    ConnectionPool& pool() { return m_pool; }

private:
    QCoro::Task<TetherResponse> socketPath(QUrl url, QString method, HttpHeaders headers, std::optional<QByteArray> body,
        std::shared_ptr<RequestDeadline> deadline, int redirectsLeft, std::shared_ptr<QSet<QString>> visited);
    SocketConnector& connector();

    bool m_initialized = false;
    bool m_initializing = false;
    SocketConnector* m_connector;
    CoreTransport m_coreTransport;
    ConnectionPool m_pool;
};
