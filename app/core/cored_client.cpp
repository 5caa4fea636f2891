#include "app/core/cored_client.h"

#include "app/core/cored_traffic_stream.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/runtime/clock.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/transport/download_too_large_error.h"
#include "app/transport/http_downloads.h"

#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QWebSocket>

namespace {

constexpr char kTrafficPath[] = "/api/v1/traffic";
constexpr char kWebSocketPath[] = "/api/v1/traffic/ws";
// A snapshot is a small JSON document; the daemon is the core's own, but its port is a
// loopback port any local program could hold.
constexpr qint64 kSnapshotCap = 1 << 20;

void coredLog(const QString& line)
{
    appLog(QStringLiteral("[CoredClient] ") + line);
}

// The body as the content type's charset names it, Latin-1 without one.
QString bodyText(const DownloadReply& reply)
{
    const QString type = reply.headers.value(QStringLiteral("content-type"));
    const qsizetype at = type.indexOf(QLatin1String("charset="), 0, Qt::CaseInsensitive);
    if (at >= 0) {
        const QString charset = type.mid(at + 8).section(QLatin1Char(';'), 0, 0).trimmed().remove(QLatin1Char('"'));
        QStringDecoder decoder(charset.toLatin1().constData());
        if (decoder.isValid())
            return decoder.decode(reply.body);
    }
    return QString::fromLatin1(reply.body);
}

} // namespace

CoredClient::CoredClient(BindingsProvider bindings, QObject* parent)
    : QObject(parent)
    , m_bindings(std::move(bindings))
{
    const QByteArray key = qgetenv("TARNWELL_CORED_HMAC_SECRET");
    if (!key.isEmpty())
        m_hmacKey = QString::fromUtf8(key);
}

CoredClient::~CoredClient() = default;

bool CoredClient::isEmbeddedSupported() const
{
    const KilnFfiBindings& core = m_bindings();
    if (!core.exports().hasEmbeddedDaemon())
        return false;
    try {
        const std::optional<Json> block = core.embeddedDaemonCapability();
        if (!block)
            return false;
        const auto it = block->find("embedded_supported");
        return it != block->end() && it->is_boolean() && it->get<bool>();
    } catch (...) {
        return false;
    }
}

Future<std::optional<CoredFailure>> CoredClient::start()
{
    using Result = std::optional<CoredFailure>;
    try {
        if (!isEmbeddedSupported())
            return Future<Result>::ready(CoredFailure::capabilityMissing());
        KilnFfiBindings& core = m_bindings();
        const int existing = core.coredListeningPort();
        if (existing > 0) {
            m_started = true;
            m_port = existing;
            coredLog(QStringLiteral("picked up existing daemon on 127.0.0.1:") + QString::number(existing));
            return Future<Result>::ready(std::nullopt);
        }
        const int rc = core.coredStart();
        if (rc >= 0) {
            m_started = true;
            m_port = rc;
            coredLog(QStringLiteral("started, listening on 127.0.0.1:") + QString::number(rc));
            return Future<Result>::ready(std::nullopt);
        }
        const int raced = core.coredListeningPort();
        if (raced > 0) {
            m_started = true;
            m_port = raced;
            coredLog(QStringLiteral("start lost race; existing daemon on 127.0.0.1:") + QString::number(raced));
            return Future<Result>::ready(std::nullopt);
        }
        return Future<Result>::ready(CoredFailure::daemonNotRunning(QStringLiteral("coredStart returned ") + QString::number(rc)
            + QStringLiteral(" (last error: ") + core.lastError().value_or(QStringLiteral("(none)")) + QLatin1Char(')')));
    } catch (...) {
        return Future<Result>::ready(CoredFailure::daemonNotRunning(describeException(std::current_exception())));
    }
}

Future<void> CoredClient::stop()
{
    KilnFfiBindings& core = m_bindings();
    if (core.exports().hasEmbeddedDaemon() && m_started) {
        const int rc = core.coredStop();
        coredLog(QStringLiteral("stop -> ") + QString::number(rc));
        m_started = false;
        m_port = -1;
    }
    return Future<void>::ready();
}

void CoredClient::close()
{
    m_closed = true;
    m_started = false;
    m_port = -1;
}

QMap<QString, QString> CoredClient::authHeaders(const QString& path) const
{
    if (!m_hmacKey || m_hmacKey->isEmpty())
        return {};
    const qint64 timestamp = Clock::instance().wallNowMs() / 1000;
    const QString message = QStringLiteral("v1\nGET\n") + path + QLatin1Char('\n') + QString::number(timestamp);
    const QString signature = Crypto::hex(Crypto::hmacSha256(m_hmacKey->toUtf8(), message.toUtf8()));
    return { { QStringLiteral("X-Cored-Timestamp"), QString::number(timestamp) }, { QStringLiteral("X-Cored-Auth"), signature } };
}

QUrl CoredClient::trafficUri() const
{
    if (m_port < 1)
        throw CoredFailure::daemonNotRunning(QStringLiteral("listening port not set; call start() first"));
    return QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(m_port) + QString::fromLatin1(kTrafficPath));
}

QWebSocket* CoredClient::openWebSocket(QObject* owner)
{
    if (!isEmbeddedSupported())
        throw CoredFailure::capabilityMissing();
    if (!m_started || m_port <= 0)
        throw CoredFailure::daemonNotRunning(QStringLiteral("cannot open WebSocket; not started"));
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, owner);
    socket->setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:") + QString::number(m_port) + QString::fromLatin1(kWebSocketPath)));
    const QMap<QString, QString> headers = authHeaders(QString::fromLatin1(kWebSocketPath));
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.setRawHeader(it.key().toLatin1(), it.value().toLatin1());
    socket->open(request);
    return socket;
}

Future<TrafficSnapshot> CoredClient::fetchSnapshot()
{
    return toFuture(fetchSnapshotTask());
}

QCoro::Task<TrafficSnapshot> CoredClient::fetchSnapshotTask()
{
    if (!isEmbeddedSupported())
        throw CoredFailure::capabilityMissing();
    if (!m_started)
        throw CoredFailure::daemonNotRunning(QStringLiteral("client not started; call start() first"));
    if (m_closed)
        throw CoredFailure::httpError(std::nullopt, QStringLiteral("unexpected: HTTP client closed"));
    // The daemon is on the loopback address: direct, within the poll's 3 s.
    DownloadRequest request;
    request.url = trafficUri();
    request.timeout = Duration(3000);
    request.sizeCap = kSnapshotCap;
    const QMap<QString, QString> headers = authHeaders(QString::fromLatin1(kTrafficPath));
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.headers.append({ it.key().toLatin1(), it.value().toLatin1() });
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
        } catch (const TimeoutError& timeout) {
            throw CoredFailure::httpError(std::nullopt, QStringLiteral("timeout: ") + timeout.message());
        } catch (const DownloadTooLargeError& tooLarge) {
            throw CoredFailure::httpError(tooLarge.status(), tooLarge.message());
        } catch (const AppError& error) {
            throw CoredFailure::httpError(std::nullopt, QStringLiteral("socket: ") + error.message());
        }
    }
    if (reply.status != 200)
        throw CoredFailure::httpError(reply.status, bodyText(reply));
    const QByteArray body = reply.body;
    co_return TrafficSnapshot::parse(body); // a decode error reaches the caller as it is
}

CoredTrafficStream* CoredClient::trafficStream(QObject* owner)
{
    return new CoredTrafficStream(this, owner);
}
