#include "app/transport/download_network.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QPointer>

// Answers the route of the request being created, direct at any other time.
class DownloadNetwork::RouteFactory final : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery&) override
    {
        return { current.value_or(QNetworkProxy(QNetworkProxy::NoProxy)) };
    }

    std::optional<QNetworkProxy> current;
};

DownloadNetwork& DownloadNetwork::instance()
{
    static DownloadNetwork network;
    return network;
}

QNetworkAccessManager* DownloadNetwork::client()
{
    // Parented to the application object so that it goes before Qt's network globals do;
    // a test process that makes a new application object gets a new client with it.
    static QPointer<QNetworkAccessManager> alive;
    if (!alive) {
        m_client = new QNetworkAccessManager(QCoreApplication::instance());
        m_client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        m_client->setTransferTimeout(0); // the streams' limits run on the process clock
        m_client->setAutoDeleteReplies(false);
        m_routes = new RouteFactory;
        m_client->setProxyFactory(m_routes);
        alive = m_client;
    }
    return m_client;
}

QNetworkReply* DownloadNetwork::send(const QNetworkRequest& request, const QByteArray& method, const std::optional<QByteArray>& body,
    const std::optional<QNetworkProxy>& proxy)
{
    QNetworkAccessManager* network = client();
    if (body) {
        // Started from the event loop, after the route is back to direct.
        return network->sendCustomRequest(request, method, *body);
    }
    m_routes->current = proxy;
    QNetworkReply* reply = method == "GET" ? network->get(request) : network->sendCustomRequest(request, method);
    m_routes->current.reset();
    return reply;
}
