#pragma once

#include "app/runtime/future.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>

#include <exception>
#include <functional>
#include <optional>

// Buffers what a pooled socket receives, for the response framing to take bytes off the
// front. A parked (idle) connection must receive nothing: any byte that arrives while
// the idle callback is set, or the peer's close or a socket error, makes the connection
// unusable and runs that callback. The socket's read notifier stays on while parked, so
// parking and reusing a connection costs the event loop nothing.
//
// Threads: main thread. The idle callback runs synchronously from the socket's signal.
class SocketReader : public QObject {
public:
    explicit SocketReader(QAbstractSocket* socket);
    ~SocketReader() override;

    QByteArray& buffer() { return m_buffer; }
    bool isClosed() const { return m_closed; }
    std::exception_ptr error() const { return m_error; }

    // Ready when data arrives or the peer closes (at once when already closed); fails
    // with the stored socket error when one came.
    Future<void> waitForData();

    void setIdleCallback(std::function<void()> callback) { m_idleCallback = std::move(callback); }
    void clearIdleCallback() { m_idleCallback = nullptr; }
    bool isParked() const { return static_cast<bool>(m_idleCallback); }

    // Stops listening and counts as closed; used when the socket is destroyed.
    void detach();

private:
    void onReadyRead();
    void onClosed();
    void onError(QAbstractSocket::SocketError error);
    void dropParked();
    void wake();

    QAbstractSocket* m_socket;
    QByteArray m_buffer;
    bool m_closed = false;
    std::exception_ptr m_error;
    std::optional<Completer<void>> m_waiter;
    std::function<void()> m_idleCallback;
};
