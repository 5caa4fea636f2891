#include "app/core/cored_traffic_stream.h"

#include "app/core/core_text.h"
#include "app/core/cored_client.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"

#include <QMetaObject>
#include <QWebSocket>

#include <algorithm>

namespace {

void trafficStreamLog(const QString& line)
{
    appLog(QStringLiteral("[CoredClient] ") + line);
}

} // namespace

CoredTrafficStream::CoredTrafficStream(CoredClient* client, QObject* parent)
    : QObject(parent)
    , m_client(client)
{
}

CoredTrafficStream::~CoredTrafficStream()
{
    m_pollTimer.cancel();
    m_reconnectTimer.cancel();
    dropSocket();
}

void CoredTrafficStream::listen(
    std::function<void(const TrafficSnapshot&)> onSnapshot, std::function<void(std::exception_ptr)> onError, std::function<void()> onDone)
{
    m_onSnapshot = std::move(onSnapshot);
    m_onError = std::move(onError);
    m_onDone = std::move(onDone);
    QMetaObject::invokeMethod(
        this, [this] { begin(); }, Qt::QueuedConnection);
}

void CoredTrafficStream::begin()
{
    if (m_closed)
        return;
    if (!m_client || !m_client->isEmbeddedSupported()) {
        deliverError(std::make_exception_ptr(CoredFailure::capabilityMissing()));
        end();
        return;
    }
    Future<std::optional<CoredFailure>> started = m_client->start();
    QPointer<CoredTrafficStream> self(this);
    started.onReady([self, started] {
        if (!self || self->m_closed)
            return;
        const std::optional<CoredFailure> failure = started.hasError() ? std::optional<CoredFailure>() : started.result();
        if (started.hasError() || failure) {
            self->deliverError(started.hasError() ? started.error() : std::make_exception_ptr(*failure));
            self->end();
            return;
        }
        self->attach();
    });
}

void CoredTrafficStream::attach()
{
    if (m_closed)
        return;
    if (m_polling) {
        startPolling();
        return;
    }
    m_reconnectPending = false;
    QWebSocket* socket = nullptr;
    try {
        if (!m_client)
            throw CoredFailure::daemonNotRunning(QStringLiteral("cannot open WebSocket; not started"));
        socket = m_client->openWebSocket(this);
    } catch (...) {
        trafficStreamLog(
            QStringLiteral("ws attach failed: ") + describeException(std::current_exception()) + QStringLiteral(" — scheduling reconnect"));
        scheduleReconnect();
        return;
    }
    m_socket = socket;
    connect(socket, &QWebSocket::textMessageReceived, this, &CoredTrafficStream::onTextMessage);
    connect(socket, &QWebSocket::binaryMessageReceived, this, &CoredTrafficStream::onBinaryMessage);
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, &CoredTrafficStream::onSocketError);
    connect(socket, &QWebSocket::disconnected, this, &CoredTrafficStream::onSocketDone);
    trafficStreamLog(QStringLiteral("ws attached"));
}

void CoredTrafficStream::onTextMessage(const QString& text)
{
    try {
        const TrafficSnapshot snapshot = TrafficSnapshot::parse(text.toUtf8());
        m_attempts = 0;
        if (m_onSnapshot)
            m_onSnapshot(snapshot);
    } catch (...) {
        trafficStreamLog(QStringLiteral("ws decode error: ") + describeException(std::current_exception()));
    }
}

void CoredTrafficStream::onBinaryMessage(const QByteArray& bytes)
{
    try {
        const std::optional<QString> text = decodeStrictUtf8(bytes);
        if (!text)
            throw AppError(QStringLiteral("utf8"), QStringLiteral("message is not valid UTF-8"));
        const TrafficSnapshot snapshot = TrafficSnapshot::parse(text->toUtf8());
        m_attempts = 0;
        if (m_onSnapshot)
            m_onSnapshot(snapshot);
    } catch (...) {
        trafficStreamLog(QStringLiteral("ws decode error (binary): ") + describeException(std::current_exception()));
    }
}

void CoredTrafficStream::onSocketError()
{
    if (m_closed || !m_socket)
        return;
    trafficStreamLog(QStringLiteral("ws error: ") + m_socket->errorString() + QStringLiteral(" — scheduling reconnect"));
    scheduleReconnect();
}

void CoredTrafficStream::onSocketDone()
{
    if (m_closed || !m_socket)
        return;
    const int code = int(m_socket->closeCode());
    if (code == 1000) {
        trafficStreamLog(QStringLiteral("ws closed gracefully (code=1000) — kernel-initiated shutdown; falling back to polling"));
        m_polling = true;
        dropSocket();
        startPolling();
        return;
    }
    trafficStreamLog(QStringLiteral("ws closed by peer (code=") + QString::number(code) + QStringLiteral(") — scheduling reconnect"));
    scheduleReconnect();
}

void CoredTrafficStream::scheduleReconnect()
{
    if (m_reconnectPending || m_closed)
        return;
    m_reconnectPending = true;
    dropSocket();
    m_attempts += 1;
    if (m_attempts > 5) {
        trafficStreamLog(QStringLiteral("ws permafail after ") + QString::number(m_attempts)
            + QStringLiteral(" attempts — falling back to polling for the rest of the stream"));
        m_polling = true;
        startPolling();
        return;
    }
    const qint64 seconds = std::clamp<qint64>(qint64(1) << (m_attempts - 1), 1, 30);
    m_reconnectTimer.cancel();
    m_reconnectTimer = Clock::instance().singleShot(Duration(seconds * 1000), this, [this] { attach(); });
}

void CoredTrafficStream::startPolling()
{
    if (m_closed)
        return;
    m_pollTimer.cancel();
    m_pollTimer = Clock::instance().periodic(Duration(1000), this, [this] { pollOnce(); });
    trafficStreamLog(QStringLiteral("polling fallback active (1Hz)"));
}

void CoredTrafficStream::pollOnce()
{
    if (m_closed || !m_client)
        return;
    Future<TrafficSnapshot> poll = m_client->fetchSnapshot();
    QPointer<CoredTrafficStream> self(this);
    poll.onReady([self, poll] {
        if (!self)
            return;
        if (self->m_closed)
            return;
        if (!poll.hasError()) {
            self->m_pollFailures = 0;
            if (self->m_onSnapshot)
                self->m_onSnapshot(poll.result());
            return;
        }
        self->m_pollFailures += 1;
        trafficStreamLog(QStringLiteral("poll failure ") + QString::number(self->m_pollFailures) + QStringLiteral("/5: ")
            + describeException(poll.error()));
        if (self->m_pollFailures >= 5) {
            trafficStreamLog(QStringLiteral("poll giving up after ") + QString::number(self->m_pollFailures)
                + QStringLiteral(" failures — closing stream"));
            self->deliverError(poll.error());
            self->end();
            self->cancel();
        }
    });
}

void CoredTrafficStream::deliverError(std::exception_ptr error)
{
    if (!m_ended && m_onError)
        m_onError(error);
}

void CoredTrafficStream::end()
{
    if (m_ended)
        return;
    m_ended = true;
    if (m_onDone)
        m_onDone();
}

void CoredTrafficStream::dropSocket()
{
    if (!m_socket)
        return;
    QWebSocket* socket = m_socket;
    m_socket = nullptr;
    disconnect(socket, nullptr, this, nullptr); // the subscription ends here
    socket->close(QWebSocketProtocol::CloseCodeNormal);
    socket->deleteLater();
}

Future<void> CoredTrafficStream::cancel()
{
    if (m_closed)
        return Future<void>::ready();
    m_closed = true;
    m_pollTimer.cancel();
    m_reconnectTimer.cancel();
    dropSocket();
    // Nothing is delivered after a cancel.
    m_onSnapshot = nullptr;
    m_onError = nullptr;
    m_onDone = nullptr;
    return Future<void>::ready();
}
