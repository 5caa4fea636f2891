// Cost of the own HTTP client per request on loopback: sequential GETs that reuse one
// kept-alive connection, against the same GETs when the server closes every connection
// (the baseline: a fresh TCP connection per request). items_per_second is requests/s.
//
// Counters: what the event loop delivered per request (timer events, socket notifier
// activations, queued calls, deferred deletes), the server's share included.
//
// The server runs in the client's thread, so what it costs counts against the client: it
// answers as a server in its own process would, with one write straight to the kernel.

#include "app/platform/socket_send.h"
#include "app/runtime/spawn.h"
#include "app/transport/tether_client.h"
#include "app/transport/transport_log.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

namespace {

constexpr int kRequests = 1000;

// Counts the events the loop hands out, by kind.
class CountingApplication final : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Timer:
            ++timers;
            break;
        case QEvent::SockAct:
            ++socketActivations;
            break;
        case QEvent::MetaCall:
            ++queuedCalls;
            break;
        case QEvent::DeferredDelete:
            ++deferredDeletes;
            break;
        default:
            break;
        }
        return QCoreApplication::notify(receiver, event);
    }

    qint64 timers = 0;
    qint64 socketActivations = 0;
    qint64 queuedCalls = 0;
    qint64 deferredDeletes = 0;
};

CountingApplication* countingApp()
{
    return static_cast<CountingApplication*>(QCoreApplication::instance());
}

// Answers every request at once; with close set, says so and closes.
class LoopbackServer : public QObject {
public:
    explicit LoopbackServer(bool close)
        : m_close(close)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QIODevice::readyRead, socket, [this, socket] { serve(socket); });
            }
        });
        m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/ping").arg(m_server.serverPort()); }

private:
    void serve(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        qsizetype end;
        while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
            buffer.remove(0, end + 4);
            if (m_close) {
                reply(socket, QByteArrayLiteral("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"));
                socket->disconnectFromHost();
                m_buffers.remove(socket);
                return;
            }
            reply(socket, QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        }
    }

    // QTcpSocket's own write waits for a write notification: two more wake-ups of this
    // shared thread per answer, which a server in its own process would not cost the client.
    static void reply(QTcpSocket* socket, const QByteArray& response)
    {
        qint64 sent = 0;
        if (socket->bytesToWrite() == 0)
            sent = std::max<qint64>(0, sendWithoutWaiting(socket->socketDescriptor(), response.constData(), response.size()));
        if (sent < response.size())
            socket->write(response.constData() + sent, response.size() - sent);
    }

    bool m_close;
    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

void runGets(benchmark::State& state, bool close)
{
    TransportLog::setSink([](const QString&) {});
    LoopbackServer server(close);
    TetherClient client;
    const QString url = server.url();
    CountingApplication* app = countingApp();
    const qint64 timers = app->timers;
    const qint64 activations = app->socketActivations;
    const qint64 queuedCalls = app->queuedCalls;
    const qint64 deferredDeletes = app->deferredDeletes;
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            Future<TetherResponse> response = toFuture(client.get(url));
            while (!response.isReady())
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            if (response.result().statusCode != 200) {
                state.SkipWithError("unexpected status");
                return;
            }
        }
    }
    const double requests = double(state.iterations() * kRequests);
    state.SetItemsProcessed(state.iterations() * kRequests);
    state.counters["timer_events"] = double(app->timers - timers) / requests;
    state.counters["socket_activations"] = double(app->socketActivations - activations) / requests;
    state.counters["queued_calls"] = double(app->queuedCalls - queuedCalls) / requests;
    state.counters["deferred_deletes"] = double(app->deferredDeletes - deferredDeletes) / requests;
}

void BM_KeepAliveGets(benchmark::State& state)
{
    runGets(state, false);
}
BENCHMARK(BM_KeepAliveGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FreshConnectionGets(benchmark::State& state)
{
    runGets(state, true);
}
BENCHMARK(BM_FreshConnectionGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    CountingApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
