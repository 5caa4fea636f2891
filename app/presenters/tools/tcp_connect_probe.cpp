/*
 * Lets a socket's connected signal, its error signal and a timer compete to complete one shared
 * future, then turns the text it carries into the result. An empty text stands for success.
 */
#include "app/presenters/tools/tcp_connect_probe.h"

#include <QTcpSocket>

#include <memory>

namespace {

constexpr Duration kConnectLimit = std::chrono::seconds(4);

struct LaterDeleter {
    void operator()(QObject* object) const { object->deleteLater(); }
};

} // namespace

QCoro::Task<TcpProbeResult> tcpConnectProbe(QString host, int port, Clock& clock)
{
    const Duration started = clock.monotonicNow();
    // Deleted from the event loop: the signal that settles the wait may still be running.
    std::unique_ptr<QTcpSocket, LaterDeleter> socket(new QTcpSocket);
    Completer<QString> settled; // empty: connected
    QTcpSocket* raw = socket.get();
    QObject::connect(raw, &QTcpSocket::connected, raw, [settled]() mutable { settled.complete(QString()); });
    QObject::connect(raw, &QTcpSocket::errorOccurred, raw, [settled, raw]() mutable {
        const QString text = raw->errorString();
        // Without the substitute, a failure that has no text would read as a successful connect.
        settled.complete(text.isEmpty() ? QStringLiteral("connection failed") : text);
    });
    TimerHandle limit = clock.singleShot(kConnectLimit, [settled]() mutable { settled.complete(QStringLiteral("Connection timed out")); });
    raw->connectToHost(host, quint16(port));
    const QString error = co_await settled.future();
    limit.cancel();
    // The handlers are detached before abort(), so closing the socket cannot signal into them; the
    // socket itself is freed later by the event loop.
    raw->disconnect();
    raw->abort();
    TcpProbeResult result;
    result.elapsedMs = int((clock.monotonicNow() - started).count());
    // For example, "Connection timed out" gives ok false with that text as message.
    result.ok = error.isEmpty();
    result.message = result.ok ? QStringLiteral("ok") : error;
    co_return result;
}
