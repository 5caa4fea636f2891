#pragma once

// One stream of traffic snapshots from the local daemon: the WebSocket push feed while it
// works; after the sixth consecutive failed attach, or a close with code 1000 (the core
// shutting its daemon down), a 1 s poll of the HTTP endpoint for the rest of the stream.
// Reconnects back off 1, 2, 4, 8 and 16 s; a snapshot resets the count. WebSocket failures
// never reach the subscriber; five consecutive failed polls end the stream with the last
// failure. Closed is final.
//
// Threads: main thread. The subscriber's callbacks run there, never after close().

#include "app/core/traffic_snapshot.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <QObject>
#include <QPointer>

#include <exception>
#include <functional>

class CoredClient;
class QWebSocket;

class CoredTrafficStream : public QObject {
    Q_OBJECT
public:
    CoredTrafficStream(CoredClient* client, QObject* parent = nullptr);
    ~CoredTrafficStream() override;

    // The one subscriber. Begins on the next turn of the event loop.
    void listen(std::function<void(const TrafficSnapshot&)> onSnapshot, std::function<void(std::exception_ptr)> onError,
        std::function<void()> onDone);
    // Cancels the subscription: closes the stream, its timers and its WebSocket.
    Future<void> cancel();

    bool closed() const { return m_closed; }
    bool polling() const { return m_polling; }
    int webSocketAttempts() const { return m_attempts; }
    int pollFailures() const { return m_pollFailures; }

private:
    void begin();
    void attach();
    void onTextMessage(const QString& text);
    void onBinaryMessage(const QByteArray& bytes);
    void onSocketError();
    void onSocketDone();
    void scheduleReconnect();
    void startPolling();
    void pollOnce();
    void deliverError(std::exception_ptr error);
    void end();
    void dropSocket();

    QPointer<CoredClient> m_client;
    std::function<void(const TrafficSnapshot&)> m_onSnapshot;
    std::function<void(std::exception_ptr)> m_onError;
    std::function<void()> m_onDone;
    QPointer<QWebSocket> m_socket;
    TimerHandle m_pollTimer;
    TimerHandle m_reconnectTimer;
    int m_attempts = 0;
    int m_pollFailures = 0;
    bool m_closed = false;
    bool m_polling = false;
    bool m_reconnectPending = false;
    bool m_ended = false;
};
