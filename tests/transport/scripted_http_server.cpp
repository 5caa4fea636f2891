/*
 * Plays an HTTP/1.1 server on loopback, over plain TCP or TLS, for scripted exchanges.
 * onConnection() gives each socket a Peer with its own buffer; onData() appends what arrived and
 * cuts whole requests off the front, so split and pipelined requests both come out in order. A
 * request is recorded before the handler sees it, and the handler writes the reply itself, with
 * reply() as a helper.
 */
#include "tests/transport/scripted_http_server.h"

#include <QFile>
#include <QSslKey>
#include <QSslSocket>

QByteArray ReceivedRequest::header(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.toLower() == name.toLower())
            return h.second;
    return {};
}

// Tells an absent header from an empty one, which header() returns alike; of duplicates, header()
// gives the first.
bool ReceivedRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.toLower() == name.toLower())
            return true;
    return false;
}

ScriptedHttpServer::ScriptedHttpServer(const QString& certFile, const QString& keyFile)
    : m_tls(!certFile.isEmpty())
{
    if (m_tls) {
        auto* server = new QSslServer(this);
        QFile cert(certFile);
        QFile key(keyFile);
        cert.open(QIODevice::ReadOnly);
        key.open(QIODevice::ReadOnly);
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(QSslCertificate(cert.readAll(), QSsl::Pem));
        config.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa, QSsl::Pem));
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        server->setSslConfiguration(config);
        m_server = server;
    } else {
        m_server = new QTcpServer(this);
    }
    // For TLS this signal comes once the handshake is done and the socket is queued, so
    // onConnection() finds it there.
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &ScriptedHttpServer::onConnection);
    m_server->listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    for (const auto& peer : m_peers)
        if (peer->socket)
            peer->socket->abort();
}

QString ScriptedHttpServer::origin() const
{
    return m_tls ? QStringLiteral("https://localhost:%1").arg(port()) : QStringLiteral("http://127.0.0.1:%1").arg(port());
}

QByteArray ScriptedHttpServer::reply(int status, const QByteArray& body, const QList<QByteArray>& extraHeaders)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const QByteArray& h : extraHeaders)
        out += h + "\r\n";
    return out + "\r\n" + body;
}

void ScriptedHttpServer::onConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        auto peer = std::make_shared<Peer>();
        peer->socket = socket;
        peer->index = ++m_connections;
        m_peers.append(peer);
        connect(socket, &QIODevice::readyRead, this, [this, peer] { onData(peer); });
        // Bytes that came before the connect above may raise no further signal, so they are read
        // now.
        if (socket->bytesAvailable() > 0)
            onData(peer);
    }
}

void ScriptedHttpServer::onData(const std::shared_ptr<Peer>& peer)
{
    if (!peer->socket)
        return;
    peer->buffer += peer->socket->readAll();
    for (;;) {
        const qsizetype end = peer->buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        ReceivedRequest request;
        request.connection = peer->index;
        const QList<QByteArray> lines = peer->buffer.left(end).split('\n');
        request.requestLine = lines.first().trimmed();
        const QList<QByteArray> parts = request.requestLine.split(' ');
        request.method = parts.value(0);
        request.target = parts.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            request.headers.append({ line.left(colon), line.mid(colon + 1).trimmed() });
            if (line.left(colon).toLower() == "content-length")
                length = line.mid(colon + 1).trimmed().toLongLong();
        }
        // Waits for the whole body: a head of 100 bytes with Content-Length 20 needs 100 + 4 + 20
        // = 124. The buffer is left as it is and parsed afresh when more data comes.
        if (peer->buffer.size() < end + 4 + length)
            return;
        request.body = peer->buffer.mid(end + 4, length);
        // Removed before the handler runs, so a nested event loop there cannot deliver the same
        // request twice.
        peer->buffer.remove(0, end + 4 + length);
        m_requests.append(request);
        if (m_handler)
            m_handler(peer->socket, request);
        // The handler may have deleted the socket, which nulls the QPointer.
        if (!peer->socket)
            return;
    }
}
