#include "app/transport/tether_client.h"

#include "app/platform/platform_services.h"
#include "app/platform/socket_send.h"
#include "app/runtime/app_version.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/runtime/worker.h"
#include "app/transport/http_format_error.h"
#include "app/transport/http_response_reader.h"
#include "app/transport/invalid_request_error.h"
#include "app/transport/peer_closed_error.h"
#include "app/transport/pooled_connection.h"
#include "app/transport/qt_network_errors.h"
#include "app/transport/redirect_policy.h"
#include "app/transport/request_deadline.h"
#include "app/transport/socket_connector.h"
#include "app/transport/socket_error.h"
#include "app/transport/socket_reader.h"
#include "app/transport/tether_maybe_sent_exception.h"
#include "app/transport/transport_log.h"

#include <QNetworkProxy>
#include <QSslSocket>
#include <QStringDecoder>
#include <algorithm>

namespace {

// Above this a body is decoded on a worker: a subscription of several megabytes would
// otherwise hold the main loop for longer than a frame.
constexpr qsizetype kMainThreadDecodeBytes = 256 * 1024;

const QString kProduct = QStringLiteral("velmora");
const QString kVersion = QStringLiteral(VELMORA_VERSION);
const QString kPlatform = QString::fromLatin1(kHostPlatformName); // "windows" on a Windows build

HttpHeaders merged(HttpHeaders base, const HttpHeaders& over)
{
    for (const auto& header : over)
        putHeader(base, header.first, header.second);
    return base;
}

bool hasForbiddenByte(const QString& text)
{
    for (QChar c : text)
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(0))
            return true;
    return false;
}

// The token characters of HTTP, tested by hand: a pattern's "$" also matches before a
// final line feed, which let "GET\n" pass as a method.
bool isToken(const QString& text)
{
    static const QLatin1String extra("!#$%&'*+-.^_`|~");
    if (text.isEmpty())
        return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool alnum = (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
        if (!alnum && (u > 0x7f || !extra.contains(QLatin1Char(char(u)))))
            return false;
    }
    return true;
}

// A method or header name that would end a line early could smuggle a second request onto
// the wire. Values cannot: sanitizeValue strips their control characters.
void refuseUnsafe(const QString& method, const HttpHeaders& headers)
{
    if (!isToken(method))
        throw InvalidRequestError(QStringLiteral("HTTP method is not a token"));
    for (const auto& header : headers) {
        if (hasForbiddenByte(header.first))
            throw InvalidRequestError(QStringLiteral("HTTP header name contains CR, LF or NUL"));
    }
}

QString sanitizeValue(const QString& value)
{
    const auto isControl = [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; };
    if (std::none_of(value.begin(), value.end(), isControl))
        return value.trimmed();
    QString cleaned = value;
    cleaned.removeIf(isControl);
    return cleaned.trimmed();
}

QByteArray requestHead(const QUrl& url, const QString& method, const HttpHeaders& headers, const std::optional<QByteArray>& body)
{
    const QString path = url.path(QUrl::FullyEncoded);
    const QString query = url.hasQuery() ? url.query(QUrl::FullyEncoded) : QString();
    // An IPv6 literal needs its brackets to be a valid Host value.
    const QString host = url.host(QUrl::FullyEncoded);
    const bool bracketed = host.contains(QLatin1Char(':'));
    // Appended piece by piece into room for the whole head: built from sums of strings, each
    // line made and copied several temporaries.
    qsizetype room = method.size() + path.size() + query.size() + host.size() + 96;
    for (const auto& header : headers)
        room += header.first.size() + header.second.size() + 4;
    QString head;
    head.reserve(room);
    head += method;
    head += QLatin1Char(' ');
    head += path.isEmpty() ? QStringLiteral("/") : path;
    if (url.hasQuery()) {
        head += QLatin1Char('?');
        head += query;
    }
    head += QLatin1String(" HTTP/1.1\r\nHost: ");
    if (bracketed)
        head += QLatin1Char('[');
    head += host;
    if (bracketed)
        head += QLatin1Char(']');
    // Host is the URL's authority: servers that route or check by host and port need a
    // port other than the scheme's own.
    const int port = url.port();
    if (port != -1 && port != (url.scheme() == QLatin1String("https") ? 443 : 80)) {
        head += QLatin1Char(':');
        head += QString::number(port);
    }
    head += QLatin1String("\r\nConnection: keep-alive\r\n");
    if (body) {
        head += QLatin1String("Content-Length: ");
        head += QString::number(body->size());
        head += QLatin1String("\r\n");
    }
    for (const auto& header : headers) {
        head += header.first;
        head += QLatin1String(": ");
        head += sanitizeValue(header.second);
        head += QLatin1String("\r\n");
    }
    head += QLatin1String("\r\n");
    return head.toUtf8();
}

int defaultPort(const QUrl& url)
{
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

bool isStaleConnectionError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SocketError&) {
        return true;
    } catch (const PeerClosedError& e) {
        // A dropped kept-alive connection closes before any of the response; a closure in the
        // middle of a body is a real fault of this exchange.
        return e.awaiting() == PeerClosedError::Awaiting::delimiter || e.received() == 0;
    } catch (...) {
        return false;
    }
}

bool isIdempotent(const QString& method)
{
    const QString upper = method.toUpper();
    return upper == QLatin1String("GET") || upper == QLatin1String("HEAD") || upper == QLatin1String("OPTIONS");
}

// A plain TCP connection with nothing queued and no proxy engine between (the process
// installs no application proxy: the client dials the addresses it resolved itself).
bool isDirectPlainSocket(QAbstractSocket* socket)
{
    if (qobject_cast<QSslSocket*>(socket) || socket->state() != QAbstractSocket::ConnectedState || socket->bytesToWrite() != 0)
        return false;
    const QNetworkProxy::ProxyType proxy = socket->proxy().type();
    return proxy == QNetworkProxy::NoProxy || proxy == QNetworkProxy::DefaultProxy;
}

// Such a connection takes the request straight from here: Qt's buffered write would switch
// the write notifier on and off, waking the event loop twice per request. What the kernel
// does not take, or a failure, goes the usual way and in order.
void writeRequest(QAbstractSocket* socket, const QByteArray& request)
{
    qint64 sent = 0;
    if (isDirectPlainSocket(socket))
        sent = std::max<qint64>(0, sendWithoutWaiting(socket->socketDescriptor(), request.constData(), request.size()));
    if (sent < request.size())
        socket->write(request.constData() + sent, request.size() - sent);
}

// Completes once everything written has left the socket's buffers.
QCoro::Task<void> flushSocket(QAbstractSocket* socket, Duration limit)
{
    auto* ssl = qobject_cast<QSslSocket*>(socket);
    auto pending = [socket, ssl] { return socket->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0); };
    if (pending() == 0)
        co_return;
    Completer<void> flushed;
    QList<QMetaObject::Connection> links;
    auto check = [pending, flushed]() mutable {
        if (pending() == 0)
            flushed.complete();
    };
    links << QObject::connect(socket, &QIODevice::bytesWritten, socket, check);
    if (ssl)
        links << QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, ssl, check);
    links << QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
        [socket, flushed](QAbstractSocket::SocketError error) mutable { flushed.failWith(socketErrorOf(error, socket->errorString())); });
    links << QObject::connect(socket, &QAbstractSocket::disconnected, socket,
        [flushed]() mutable { flushed.failWith(SocketError(QStringLiteral("socket closed while writing the request"))); });
    std::exception_ptr failure;
    try {
        co_await withTimeout(flushed.future(), limit);
    } catch (...) {
        failure = std::current_exception();
    }
    for (const auto& link : links)
        QObject::disconnect(link);
    // Settles the wait that timed out, so nothing stays attached to it.
    flushed.complete();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

TetherClient& TetherClient::instance()
{
    static TetherClient client;
    // Its kept-alive sockets close with the application object: closed later, at the
    // process's exit, a TLS socket would set Qt's TLS layer up again after the application.
    static const bool closesWithTheApplication = [] {
        qAddPostRoutine([] { TetherClient::instance().pool().closeAll(); });
        return true;
    }();
    Q_UNUSED(closesWithTheApplication);
    return client;
}

TetherClient::TetherClient(SocketConnector* connector)
    : m_connector(connector)
{
}

TetherClient::~TetherClient() = default;

SocketConnector& TetherClient::connector()
{
    return m_connector ? *m_connector : SocketConnector::instance();
}

QString TetherClient::userAgent()
{
    static const QString agent = kProduct + QLatin1Char('/') + kVersion + QStringLiteral(" (") + kPlatform + QLatin1Char(')');
    return agent;
}

HttpHeaders TetherClient::withUserAgent(const HttpHeaders& headers)
{
    return merged(HttpHeaders { { QStringLiteral("User-Agent"), userAgent() } }, headers);
}

QCoro::Task<void> TetherClient::initialize()
{
    if (m_initialized)
        co_return;
    if (!m_initializing) {
        m_initializing = true;
        try {
            m_initialized = true;
            TransportLog::write(
                QStringLiteral("[TetherClient] Initialized with Qt socket transport (own pool, own resolver), UA=") + userAgent());
        } catch (...) {
            m_initializing = false;
            throw;
        }
        m_initializing = false;
        co_return;
    }
    while (m_initializing)
        co_await delay(std::chrono::milliseconds(50));
}

QCoro::Task<void> TetherClient::ensureInitialized()
{
    if (!m_initialized)
        co_await initialize();
}

QCoro::Task<TetherResponse> TetherClient::postJson(QString url, Json body, HttpHeaders headers, std::optional<Duration> timeout)
{
    const HttpHeaders all = merged(HttpHeaders { { QStringLiteral("Content-Type"), QStringLiteral("application/json") } }, headers);
    co_await ensureInitialized();
    co_return co_await send(url, withUserAgent(all), QStringLiteral("POST"), timeout, compactJsonText(body));
}

QCoro::Task<TetherResponse> TetherClient::get(QString url, HttpHeaders headers)
{
    co_await ensureInitialized();
    co_return co_await send(url, withUserAgent(headers), QStringLiteral("GET"), std::nullopt, std::nullopt);
}

QCoro::Task<TetherResponse> TetherClient::send(
    QString urlText, HttpHeaders headers, QString method, std::optional<Duration> timeout, std::optional<QString> body)
{
    const Duration limit = timeout.value_or(defaultTimeout);
    const Duration started = Clock::instance().monotonicNow();
    const QUrl url(urlText);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) || url.host().isEmpty())
        throw InvalidRequestError(QStringLiteral("not an absolute http(s) URL: ") + url.toString(QUrl::RemoveUserInfo));
    refuseUnsafe(method, headers);
    std::optional<QByteArray> bodyBytes;
    if (body)
        bodyBytes = body->toUtf8();

    if (m_coreTransport) {
        CoreTransportRequest offer { url, method, headers, bodyBytes.value_or(QByteArray()), limit, limit / 2 };
        std::optional<CoreTransportResponse> taken = co_await m_coreTransport(offer);
        if (taken) {
            QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            QString text = strict.decode(taken->body);
            if (strict.hasError())
                throw HttpFormatError(QStringLiteral("core transport response body is not valid UTF-8"));
            co_return TetherResponse { taken->statusCode, text, taken->headers };
        }
    }

    const Duration remaining = limit - (Clock::instance().monotonicNow() - started);
    if (remaining <= Duration(0))
        throw SocketError(QStringLiteral("API connection budget exhausted"));
    co_return co_await socketPath(url, method, headers, bodyBytes, std::make_shared<RequestDeadline>(remaining), maxRedirects, nullptr);
}

QCoro::Task<TetherResponse> TetherClient::socketPath(QUrl url, QString method, HttpHeaders headers, std::optional<QByteArray> body,
    std::shared_ptr<RequestDeadline> deadline, int redirectsLeft, std::shared_ptr<QSet<QString>> visited)
{
    deadline->require();
    const int port = defaultPort(url);
    const QString origin = url.scheme() + QStringLiteral("://") + url.host() + QLatin1Char(':') + QString::number(port);
    const auto hopKey = [&origin, &url] {
        const QString path = url.path(QUrl::FullyEncoded);
        return origin + (path.isEmpty() ? QStringLiteral("/") : path);
    };
    // The hops before this one; none until a redirect is followed.
    if (visited && visited->contains(hopKey())) {
        TransportLog::write(
            QStringLiteral("[TetherClient] Redirect cycle detected at %1; aborting after %2 hops").arg(hopKey()).arg(visited->size()));
        throw SocketError(QStringLiteral("Redirect cycle detected"));
    }

    // Head and body in one write: a request in two parts may leave its second part waiting
    // for the ACK of the first.
    QByteArray request = requestHead(url, method, headers, body);
    if (body)
        request += *body;
    SocketConnector* connectorPtr = &connector();
    ConnectFunction connect = [connectorPtr, url] { return connectorPtr->connectWithAddressRetry(url); };

    TetherResponse response;
    std::exception_ptr lastError;
    bool answered = false;
    for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
        bool sent = false;
        ConnectionLease lease;
        std::exception_ptr failure;
        try {
            lease = co_await m_pool.checkout(origin, connect, deadline->require());
            deadline->require();
            sent = true;
            writeRequest(lease->socket(), request);
            co_await flushSocket(lease->socket(), deadline->require());
            const RawResponse raw = co_await withTimeout(
                HttpResponseReader::read(lease->reader(), method.toUpper() == QLatin1String("HEAD")), deadline->require());
            response.statusCode = raw.status;
            if (raw.body.size() > kMainThreadDecodeBytes) {
                const Future<QString> decoded = runInWorker([bytes = raw.body] { return QString::fromUtf8(bytes); });
                response.body = co_await decoded;
            } else {
                response.body = QString::fromUtf8(raw.body);
            }
            response.headers = raw.headers;
            lease->release(raw.keepAlive && raw.status < 500);
            answered = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (answered)
            break;
        lastError = failure;
        if (lease)
            lease->evictAfterError();
        if (sent && !isIdempotent(method))
            throw TetherMaybeSentException();
        if (attempt == 0 && isStaleConnectionError(failure)) {
            TransportLog::write(
                QStringLiteral("[TetherClient] Stale-connection error, retrying with fresh: ") + describeException(failure));
            continue;
        }
        break;
    }
    if (!answered) {
        if (lastError)
            std::rethrow_exception(lastError);
        throw AppError(QStringLiteral("request"), QStringLiteral("Raw request failed without a specific error"));
    }

    const QString location = response.headers.value(QStringLiteral("location"));
    if (redirectsLeft < 1 || location.isEmpty() || response.statusCode < 300 || response.statusCode > 399)
        co_return response;
    const QUrl next = url.resolved(QUrl(location));
    const std::optional<RedirectDecision> decision = RedirectPolicy::decide(response.statusCode, url, next, method, body, headers);
    if (!decision)
        co_return response;
    TransportLog::write(QStringLiteral("[TetherClient] Following redirect %1: %2 %3 -> %4 %5")
                            .arg(response.statusCode)
                            .arg(method, url.toString(QUrl::RemoveUserInfo), decision->method, next.toString(QUrl::RemoveUserInfo)));
    if (!visited)
        visited = std::make_shared<QSet<QString>>();
    visited->insert(hopKey());
    co_return co_await socketPath(next, decision->method, decision->headers, decision->body, deadline, redirectsLeft - 1, visited);
}
