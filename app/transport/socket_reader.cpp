#include "app/transport/socket_reader.h"

#include "app/transport/qt_network_errors.h"
#include "app/transport/socket_error.h"

#include <QHostAddress>

#include <algorithm>

namespace {

// The most Qt takes off the OS per readiness: a large body then arrives over many short
// turns of the main loop instead of in one multi-megabyte read, copy and append.
constexpr qint64 kReadSliceBytes = 128 * 1024;

} // namespace

SocketReader::SocketReader(QAbstractSocket* socket)
    : m_socket(socket)
{
    socket->setReadBufferSize(kReadSliceBytes);
    connect(socket, &QIODevice::readyRead, this, &SocketReader::onReadyRead);
    connect(socket, &QAbstractSocket::disconnected, this, &SocketReader::onClosed);
    connect(socket, &QIODevice::readChannelFinished, this, &SocketReader::onClosed);
    connect(socket, &QAbstractSocket::errorOccurred, this, &SocketReader::onError);
    // Bytes that came with the handshake are already waiting; readyRead will not repeat them.
    if (socket->bytesAvailable() > 0)
        onReadyRead();
    if (socket->state() != QAbstractSocket::ConnectedState)
        onClosed();
}

SocketReader::~SocketReader()
{
    detach();
}

Future<void> SocketReader::waitForData()
{
    if (m_error)
        return Future<void>::failed(m_error);
    if (m_closed)
        return Future<void>::ready();
    if (!m_waiter)
        m_waiter.emplace();
    return m_waiter->future();
}

void SocketReader::detach()
{
    if (m_socket) {
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket = nullptr;
    }
    m_idleCallback = nullptr;
    m_closed = true;
    wake();
}

void SocketReader::onReadyRead()
{
    if (!m_socket)
        return;
    const qint64 available = m_socket->bytesAvailable();
    if (m_closed || available <= 0) {
        m_socket->readAll();
        return;
    }
    if (m_idleCallback) {
        // Nobody asked for these bytes: they cannot be the answer to the next request.
        m_socket->readAll();
        dropParked();
        return;
    }
    // Straight into the buffer: one copy of each byte, not a chunk and then an append.
    const qsizetype had = m_buffer.size();
    m_buffer.resize(had + available);
    const qint64 got = m_socket->read(m_buffer.data() + had, available);
    m_buffer.resize(had + std::max<qint64>(got, 0));
    if (got > 0)
        wake();
}

void SocketReader::onClosed()
{
    if (m_socket && m_socket->bytesAvailable() > 0)
        onReadyRead();
    if (m_closed)
        return;
    if (m_idleCallback) {
        // A parked connection the peer closed is dropped now, not when it is next wanted: it
        // would hold its place in the pool until then.
        dropParked();
        return;
    }
    m_closed = true;
    wake();
}

void SocketReader::onError(QAbstractSocket::SocketError error)
{
    if (!m_socket)
        return;
    if (m_socket->bytesAvailable() > 0)
        onReadyRead();
    if (error == QAbstractSocket::RemoteHostClosedError) {
        onClosed();
        return;
    }
    if (m_closed)
        return;
    if (m_idleCallback) {
        dropParked();
        return;
    }
    m_closed = true;
    m_error
        = std::make_exception_ptr(socketErrorOf(error, m_socket->errorString(), m_socket->peerAddress().toString(), m_socket->peerPort()));
    if (m_waiter) {
        auto waiter = std::move(*m_waiter);
        m_waiter.reset();
        waiter.fail(m_error);
    }
}

void SocketReader::dropParked()
{
    auto callback = std::move(m_idleCallback);
    m_idleCallback = nullptr;
    m_buffer.clear();
    m_closed = true;
    wake();
    if (m_socket) {
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket = nullptr;
    }
    if (callback)
        callback();
}

void SocketReader::wake()
{
    if (!m_waiter)
        return;
    auto waiter = std::move(*m_waiter);
    m_waiter.reset();
    waiter.complete();
}
