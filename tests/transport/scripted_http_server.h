#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>

// One request as the loopback server read it.
struct ReceivedRequest {
    int connection = 0;
    QByteArray requestLine;
    QByteArray method;
    QByteArray target;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

// A loopback HTTP(S) server whose replies are scripted per request. The handler gets
// the request and the socket it came on; it may write anything, close, abort or stay
// silent. Requests are framed by Content-Length only (the client sends nothing else).
class ScriptedHttpServer : public QObject {
public:
    using Handler = std::function<void(QTcpSocket* socket, const ReceivedRequest& request)>;

    // tls: serve the certificate and key files given.
    explicit ScriptedHttpServer(const QString& certFile = {}, const QString& keyFile = {});
    ~ScriptedHttpServer() override;

    quint16 port() const { return m_server->serverPort(); }
    // "http://127.0.0.1:<port>" or "https://localhost:<port>".
    QString origin() const;
    QString url(const QString& path) const { return origin() + path; }

    void setHandler(Handler handler) { m_handler = std::move(handler); }

    const QList<ReceivedRequest>& requests() const { return m_requests; }
    int connectionsAccepted() const { return m_connections; }

    static QByteArray reply(int status, const QByteArray& body, const QList<QByteArray>& extraHeaders = {});

private:
    struct Peer {
        QPointer<QTcpSocket> socket;
        QByteArray buffer;
        int index = 0;
    };

    void onConnection();
    void onData(const std::shared_ptr<Peer>& peer);

    bool m_tls;
    QTcpServer* m_server;
    Handler m_handler;
    QList<ReceivedRequest> m_requests;
    QList<std::shared_ptr<Peer>> m_peers;
    int m_connections = 0;
};
