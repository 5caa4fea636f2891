#pragma once

// The one runtime HTTP client (QNetworkAccessManager) behind every DownloadStream of the
// process. Each such client runs an HTTP thread of its own and keeps its own connections, so
// the front door shares one: a page of 200 pictures starts no thread and reuses the
// connections to its host.
//
// Each request names its route. The client asks its proxy factory for a request's proxy
// while the request is being created, so send() sets the route for exactly that moment; a
// request with a body starts later, so it only ever goes direct. Redirects are never
// followed by the client itself (DownloadStream sends each hop as a request of its own).
//
// Threads: main thread. Created on first use, kept until the application object goes.

#include <QByteArray>
#include <QNetworkProxy>
#include <QNetworkRequest>

#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

class DownloadNetwork {
public:
    static DownloadNetwork& instance();

    // A new reply owned by the caller; proxy none: direct.
    QNetworkReply* send(const QNetworkRequest& request, const QByteArray& method, const std::optional<QByteArray>& body,
        const std::optional<QNetworkProxy>& proxy);

    // The client (created now when there is none yet); for tests that check it is shared.
    QNetworkAccessManager* client();

private:
    DownloadNetwork() = default;

    class RouteFactory;
    QNetworkAccessManager* m_client = nullptr;
    RouteFactory* m_routes = nullptr; // owned by m_client
};
