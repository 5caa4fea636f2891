#include "app/presenters/tools/streaming_get.h"

#include "app/runtime/app_error.h"
#include "app/transport/http_overrides.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

// What the reply's signals and the timers share; the reply and the client go with close().
struct StreamingGet::Exchange {
    QNetworkAccessManager* manager = nullptr;
    QNetworkReply* reply = nullptr;
    Completer<void> sent;
    Completer<void> head;
    std::optional<Completer<void>> wake; // a reader waiting for data or the end
    bool finished = false;
    bool closed = false;

    void wakeReader()
    {
        if (wake) {
            Completer<void> waiting = *wake;
            wake.reset();
            waiting.complete();
        }
    }
};

namespace {

[[noreturn]] void raiseFailure(QNetworkReply* reply)
{
    throw AppError(QStringLiteral("http_failed"), reply->errorString());
}

// A wait that fails with TimeoutError after limit on the clock.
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

QString secondsText(Duration limit)
{
    return QString::number(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + QStringLiteral(" s");
}

} // namespace

StreamingGet::StreamingGet(Limits limits, std::function<int()> proxyPort, Clock& clock)
    : m_limits(limits)
    , m_proxyPort(std::move(proxyPort))
    , m_clock(clock)
{
}

StreamingGet::~StreamingGet()
{
    close();
}

QCoro::Task<int> StreamingGet::open(QUrl url, QMap<QString, QString> headers)
{
    if (m_exchange)
        throw AppError(QStringLiteral("http_failed"), QStringLiteral("one request per client"));
    auto exchange = std::make_shared<Exchange>();
    m_exchange = exchange;
    exchange->manager = HttpOverrides::createClient();
    // The limits here are the only ones; the runtime's own transfer limit would cut a slow
    // head short of the caller's.
    exchange->manager->setTransferTimeout(0);
    exchange->manager->setProxy(m_proxyPort ? QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(m_proxyPort()))
                                            : QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkRequest request(url);
    HttpOverrides::prepare(request);
    request.setTransferTimeout(0);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());

    QNetworkReply* reply = exchange->manager->get(request);
    exchange->reply = reply;
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [exchange] { exchange->sent.complete(); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [exchange, reply] {
        // A redirect's own head is not the answer.
        if (reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid())
            return;
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            exchange->sent.complete();
            exchange->head.complete();
        }
    });
    QObject::connect(reply, &QIODevice::readyRead, reply, [exchange] { exchange->wakeReader(); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [exchange] {
        exchange->finished = true;
        exchange->sent.complete();
        exchange->head.complete();
        exchange->wakeReader();
    });

    QCoro::Task<void> connecting = waitAtMost(
        exchange->sent.future(), m_limits.connect, m_clock, QStringLiteral("no connection within ") + secondsText(m_limits.connect));
    co_await std::move(connecting);
    QCoro::Task<void> answering
        = waitAtMost(exchange->head.future(), m_limits.head, m_clock, QStringLiteral("no response within ") + secondsText(m_limits.head));
    co_await std::move(answering);
    if (exchange->closed)
        throw AppError(QStringLiteral("http_failed"), QStringLiteral("Client closed"));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        raiseFailure(reply);
    co_return status.toInt();
}

QCoro::Task<std::optional<QByteArray>> StreamingGet::nextChunk()
{
    const std::shared_ptr<Exchange> exchange = m_exchange;
    if (!exchange || exchange->closed)
        throw AppError(QStringLiteral("http_failed"), QStringLiteral("Client closed"));
    while (true) {
        QNetworkReply* reply = exchange->reply;
        if (reply->bytesAvailable() > 0)
            co_return reply->readAll();
        if (exchange->finished) {
            const QNetworkReply::NetworkError error = reply->error();
            // Statuses of 4xx and 5xx are answers the caller has already seen, not failures.
            if (error == QNetworkReply::NoError || (error >= 200 && error < 300) || (error >= 400 && error < 500))
                co_return std::nullopt;
            raiseFailure(reply);
        }
        exchange->wake.emplace();
        QCoro::Task<void> waiting
            = waitAtMost(exchange->wake->future(), m_limits.idle, m_clock, QStringLiteral("no data for ") + secondsText(m_limits.idle));
        co_await std::move(waiting);
        if (exchange->closed)
            throw AppError(QStringLiteral("http_failed"), QStringLiteral("Client closed"));
    }
}

void StreamingGet::close()
{
    const std::shared_ptr<Exchange> exchange = m_exchange;
    if (!exchange || exchange->closed)
        return;
    exchange->closed = true;
    if (exchange->reply) {
        exchange->reply->disconnect();
        exchange->reply->abort();
        exchange->reply->deleteLater();
        exchange->reply = nullptr;
    }
    if (exchange->manager) {
        exchange->manager->deleteLater();
        exchange->manager = nullptr;
    }
    const AppError closed(QStringLiteral("http_failed"), QStringLiteral("Client closed"));
    exchange->sent.failWith(closed);
    exchange->head.failWith(closed);
    if (exchange->wake) {
        Completer<void> waiting = *exchange->wake;
        exchange->wake.reset();
        waiting.failWith(closed);
    }
}
