#include "app/transport/download_stream.h"

#include "app/runtime/app_error.h"
#include "app/runtime/future.h"
#include "app/transport/download_network.h"
#include "app/transport/download_too_large_error.h"
#include "app/transport/invalid_request_error.h"
#include "app/transport/qt_network_errors.h"
#include "app/transport/redirect_policy.h"
#include "app/transport/secure_socket_context_provider.h"
#include "app/transport/tether_client.h"
#include "app/transport/transport_state_error.h"

#include <QNetworkReply>

// What the reply's signals, the waits and close() share. The reply is that of the current
// hop; it goes with the next hop, a time-out, the cap or close().
struct DownloadStream::Exchange {
    DownloadRequest request;
    Clock* clock = nullptr;
    Duration started { 0 };
    QNetworkReply* reply = nullptr;
    // The receiver of this hop's connections to the reply; deleting it cuts only those, so the
    // runtime client's own (the abort among them) stay.
    std::unique_ptr<QObject> hopSignals;
    Completer<void> sent;
    Completer<void> head;
    std::optional<Completer<void>> wake; // a reader waiting for data or the end
    int status = 0;
    qint64 taken = 0; // body bytes handed to the reader
    bool opened = false;
    bool finished = false;
    bool closed = false;
    bool certificateRefused = false; // the handshake reported certificate errors

    Duration remaining() const { return request.timeout - (clock->monotonicNow() - started); }

    void wakeReader()
    {
        if (wake) {
            Completer<void> waiting = *wake;
            wake.reset();
            waiting.complete();
        }
    }

    void dropReply()
    {
        if (!reply)
            return;
        QNetworkReply* gone = reply;
        reply = nullptr;
        hopSignals.reset();
        // A reply that already holds an error (an HTTP error status) is aborted by its deletion.
        if (gone->error() == QNetworkReply::NoError)
            gone->abort();
        gone->deleteLater();
    }
};

namespace {

const QString kClosed = QStringLiteral("Client closed");

QString limitText(Duration limit)
{
    if (limit.count() % 1000 == 0)
        return QString::number(limit.count() / 1000) + QStringLiteral(" s");
    return QString::number(limit.count()) + QStringLiteral(" ms");
}

// A wait that fails with TimeoutError(what) after limit on the clock.
QCoro::Task<void> waitAtMost(Future<void> event, Duration limit, Clock& clock, QString what)
{
    if (event.isReady()) {
        event.result();
        co_return;
    }
    Completer<void> race;
    TimerHandle timer = clock.singleShot(limit, [race, what]() mutable { race.failWith(TimeoutError(what)); });
    event.onReady([event, race, timer]() mutable {
        timer.cancel();
        if (event.hasError())
            race.fail(event.error());
        else
            race.complete();
    });
    const Future<void> raced = race.future();
    co_await raced;
}

// Waits for event within the phase's own limit and what is left of the whole one; a time-out
// ends the download.
QCoro::Task<void> waitPhase(
    std::shared_ptr<DownloadStream::Exchange> exchange, Future<void> event, std::optional<Duration> phase, QString phaseText)
{
    const Duration left = exchange->remaining();
    const QString wholeText = QStringLiteral("download not done within ") + limitText(exchange->request.timeout);
    std::exception_ptr failure;
    try {
        if (left <= Duration(0))
            throw TimeoutError(wholeText);
        const bool phaseFirst = phase && *phase < left;
        QCoro::Task<void> waiting = waitAtMost(event, phaseFirst ? *phase : left, *exchange->clock, phaseFirst ? phaseText : wholeText);
        co_await std::move(waiting);
    } catch (const TimeoutError&) {
        failure = std::current_exception();
    }
    if (failure) {
        exchange->dropReply();
        std::rethrow_exception(failure);
    }
    if (exchange->closed)
        throw TransportStateError(kClosed);
}

bool isHttpUrl(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

bool splitsTheHead(const QByteArray& text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

void refuseUnsendable(const DownloadRequest& request)
{
    if (!isHttpUrl(request.url))
        throw InvalidRequestError(QStringLiteral("a download needs an http or https URL"));
    if (request.timeout <= Duration(0))
        throw InvalidRequestError(QStringLiteral("a download needs its time limit"));
    if (request.sizeCap < 0 || request.maxRedirects < 0)
        throw InvalidRequestError(QStringLiteral("a download's limits cannot be negative"));
    if (request.body && request.httpProxyPort)
        throw InvalidRequestError(QStringLiteral("a download with a body goes direct"));
    for (const auto& [name, value] : request.headers)
        if (name.isEmpty() || splitsTheHead(name) || splitsTheHead(value) || name.contains(':'))
            throw InvalidRequestError(QStringLiteral("header would split the request head"));
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next hop when the policy lets the answer be followed; none keeps it as the answer.
std::optional<QUrl> followable(const DownloadRequest& request, const DownloadHead& head, const QUrl& from, int hopsSoFar)
{
    if (request.redirects == DownloadRedirects::refuse || !isRedirect(head.status) || hopsSoFar >= request.maxRedirects)
        return std::nullopt;
    const QString location = head.headers.value(QStringLiteral("location")).trimmed();
    if (location.isEmpty())
        return std::nullopt;
    const QUrl to = from.resolved(QUrl(location));
    if (!isHttpUrl(to))
        return std::nullopt;
    if (request.redirects == DownloadRedirects::sameOrigin && !RedirectPolicy::sameOrigin(from, to))
        return std::nullopt;
    const bool downgrade = from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && to.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
    if (downgrade)
        return std::nullopt;
    return to;
}

DownloadHead headOf(QNetworkReply* reply, const QUrl& url)
{
    DownloadHead head;
    head.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    head.url = url;
    for (const auto& [name, value] : reply->rawHeaderPairs())
        head.headers.insert(QString::fromLatin1(name).toLower(), QString::fromLatin1(value));
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid())
        head.contentLength = length.toLongLong();
    return head;
}

struct Hop {
    QUrl url;
    QByteArray method;
    std::optional<QByteArray> body;
    QList<QPair<QByteArray, QByteArray>> headers;
};

void startHop(const std::shared_ptr<DownloadStream::Exchange>& exchange, const Hop& hop)
{
    const DownloadRequest& request = exchange->request;
    QNetworkRequest r(hop.url);
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    r.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    r.setTransferTimeout(0); // the limits run on the clock
    // The runtime client is shared: nothing one host sets (a cookie, a login) goes with the
    // next download.
    r.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    r.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    r.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    r.setHeader(QNetworkRequest::UserAgentHeader, TetherClient::userAgent());
    if (hop.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        r.setSslConfiguration(request.tls ? *request.tls : SecureSocketContextProvider::instance().configuration());
    for (const auto& [name, value] : hop.headers)
        r.setRawHeader(name, value);

    std::optional<QNetworkProxy> proxy;
    if (request.httpProxyPort)
        proxy = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), *request.httpProxyPort);
    exchange->sent = Completer<void>();
    exchange->head = Completer<void>();
    exchange->finished = false;
    exchange->certificateRefused = false;
    QNetworkReply* reply = DownloadNetwork::instance().send(r, hop.method, hop.body, proxy);
    reply->setReadBufferSize(DownloadStream::kReadBufferBytes);
    exchange->reply = reply;
    exchange->hopSignals = std::make_unique<QObject>();
    QObject* context = exchange->hopSignals.get();

    // Queued: a waiter resumed from inside the reply's own signal could abort it while the
    // runtime client is still in the middle of that signal.
    const std::weak_ptr<DownloadStream::Exchange> weak = exchange;
    const auto queued = Qt::QueuedConnection;
    QObject::connect(
        reply, &QNetworkReply::requestSent, context,
        [weak] {
            if (auto ex = weak.lock())
                ex->sent.complete();
        },
        queued);
    QObject::connect(
        reply, &QNetworkReply::metaDataChanged, context,
        [weak, reply] {
            auto ex = weak.lock();
            if (ex && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
                ex->sent.complete();
                ex->head.complete();
            }
        },
        queued);
    QObject::connect(
        reply, &QNetworkReply::sslErrors, context,
        [weak] {
            if (auto ex = weak.lock())
                ex->certificateRefused = true;
        },
        queued);
    QObject::connect(
        reply, &QIODevice::readyRead, context,
        [weak] {
            if (auto ex = weak.lock())
                ex->wakeReader();
        },
        queued);
    QObject::connect(
        reply, &QNetworkReply::finished, context,
        [weak] {
            if (auto ex = weak.lock()) {
                ex->finished = true;
                ex->sent.complete();
                ex->head.complete();
                ex->wakeReader();
            }
        },
        queued);
}

} // namespace

DownloadStream::DownloadStream(DownloadRequest request)
    : m_exchange(std::make_shared<Exchange>())
{
    m_exchange->request = std::move(request);
    m_exchange->clock = m_exchange->request.clock ? m_exchange->request.clock : &Clock::instance();
}

DownloadStream::~DownloadStream()
{
    close();
}

QCoro::Task<DownloadHead> DownloadStream::open()
{
    const std::shared_ptr<Exchange> exchange = m_exchange;
    if (exchange->closed)
        throw TransportStateError(kClosed);
    if (exchange->opened)
        throw TransportStateError(QStringLiteral("one request per stream"));
    exchange->opened = true;
    const DownloadRequest& request = exchange->request;
    refuseUnsendable(request);
    exchange->started = exchange->clock->monotonicNow();

    Hop hop { request.url, request.method, request.body, request.headers };
    for (int hops = 0;; ++hops) {
        startHop(exchange, hop);
        if (request.connectTimeout) {
            QCoro::Task<void> connecting = waitPhase(exchange, exchange->sent.future(), request.connectTimeout,
                QStringLiteral("no connection within ") + limitText(*request.connectTimeout));
            co_await std::move(connecting);
        }
        const QString headText
            = QStringLiteral("no response within ") + (request.headTimeout ? limitText(*request.headTimeout) : QString());
        QCoro::Task<void> answering = waitPhase(exchange, exchange->head.future(), request.headTimeout, headText);
        co_await std::move(answering);

        QNetworkReply* reply = exchange->reply;
        if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            // No head at all: the request failed before an answer.
            const std::exception_ptr failure = networkReplyFailure(reply->error(), reply->errorString(), exchange->certificateRefused);
            exchange->dropReply();
            std::rethrow_exception(failure);
        }
        const DownloadHead head = headOf(reply, hop.url);
        if (const std::optional<QUrl> next = followable(request, head, hop.url, hops)) {
            HttpHeaders asText;
            for (const auto& [name, value] : hop.headers)
                asText.append({ QString::fromLatin1(name), QString::fromLatin1(value) });
            const std::optional<RedirectDecision> decision
                = RedirectPolicy::decide(head.status, hop.url, *next, QString::fromLatin1(hop.method), hop.body, asText);
            if (decision) {
                exchange->dropReply();
                hop.url = *next;
                hop.method = decision->method.toLatin1();
                hop.body = decision->body;
                hop.headers.clear();
                for (const auto& [name, value] : decision->headers)
                    hop.headers.append({ name.toLatin1(), value.toLatin1() });
                continue;
            }
        }
        if (request.sizeCap > 0 && head.contentLength && *head.contentLength > request.sizeCap) {
            exchange->dropReply();
            throw DownloadTooLargeError(request.sizeCap, head.status);
        }
        exchange->status = head.status;
        co_return head;
    }
}

QCoro::Task<std::optional<QByteArray>> DownloadStream::nextChunk()
{
    const std::shared_ptr<Exchange> exchange = m_exchange;
    const DownloadRequest& request = exchange->request;
    while (true) {
        if (exchange->closed || !exchange->reply)
            throw TransportStateError(kClosed);
        if (exchange->remaining() <= Duration(0)) {
            exchange->dropReply();
            throw TimeoutError(QStringLiteral("download not done within ") + limitText(request.timeout));
        }
        QNetworkReply* reply = exchange->reply;
        if (reply->bytesAvailable() > 0) {
            QByteArray chunk = reply->readAll();
            exchange->taken += chunk.size();
            if (request.sizeCap > 0 && exchange->taken > request.sizeCap) {
                exchange->dropReply();
                throw DownloadTooLargeError(request.sizeCap, exchange->status);
            }
            co_return chunk;
        }
        if (exchange->finished) {
            const QNetworkReply::NetworkError error = reply->error();
            // Statuses of 4xx and 5xx are answers the caller has already seen, not failures.
            if (error == QNetworkReply::NoError || isHttpStatusError(error))
                co_return std::nullopt;
            const std::exception_ptr failure = networkReplyFailure(error, reply->errorString(), exchange->certificateRefused);
            exchange->dropReply();
            std::rethrow_exception(failure);
        }
        exchange->wake.emplace();
        const QString idleText = QStringLiteral("no data for ") + (request.idleTimeout ? limitText(*request.idleTimeout) : QString());
        QCoro::Task<void> waiting = waitPhase(exchange, exchange->wake->future(), request.idleTimeout, idleText);
        co_await std::move(waiting);
    }
}

void DownloadStream::close()
{
    const std::shared_ptr<Exchange> exchange = m_exchange;
    if (exchange->closed)
        return;
    exchange->closed = true;
    exchange->dropReply();
    const TransportStateError closed(kClosed);
    exchange->sent.failWith(closed);
    exchange->head.failWith(closed);
    if (exchange->wake) {
        Completer<void> waiting = *exchange->wake;
        exchange->wake.reset();
        waiting.failWith(closed);
    }
}

qint64 DownloadStream::bytesUnread() const
{
    return m_exchange->reply ? m_exchange->reply->bytesAvailable() : 0;
}

const DownloadRequest& DownloadStream::request() const
{
    return m_exchange->request;
}
