#pragma once

#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QHostAddress>
#include <QSslConfiguration>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;

// Resolves the control plane's host names when the direct resolver cannot: asks the name
// resolver first (without its cache), then a DNS-over-HTTPS resolver in the JSON form.
// Keeps a small short-lived cache, at most 16 lookups at a time, and never returns an
// address of the fake-IP range TUN mode hands out. Never fails. Main thread.
class DohResolver {
public:
    static constexpr int maxInFlight = 16;
    static constexpr int cacheCapacity = 64;
    static constexpr qsizetype maxBodyBytes = 32768;
    static constexpr int maxAnswers = 64;
    static constexpr Duration bootstrapTimeout = std::chrono::seconds(5);
    static constexpr Duration queryTimeout = std::chrono::seconds(2);

    struct Dependencies {
        // The direct resolver without its cache.
        std::function<QCoro::Task<QStringList>(QString host)> bootstrapResolve;
        // Forgets a host in the direct resolver too.
        std::function<void(const QString& host)> invalidate;
        // "https://<resolver address>/dns-query".
        QString endpoint;
        // The TLS context of the HTTP client; the application's by default.
        std::function<QSslConfiguration()> tls;
    };

    // What one DoH reply yields: addresses and the lifetime in seconds.
    struct Answer {
        QStringList addresses;
        int lifetimeSeconds = 0;
    };

    static DohResolver& instance();
    explicit DohResolver(Dependencies dependencies);
    ~DohResolver();

    // host must already be normalised (normalizeHost).
    QCoro::Task<QStringList> lookup(QString host);
    void forgetHost(const QString& host);

    static QString normalizeHost(const QString& host);
    static bool isFakeIpAddress(const QHostAddress& address);
    static QStringList normalizeAddressList(const QStringList& addresses);
    static Answer parseReply(const QByteArray& body, const QString& host, int type);

private:
    struct CacheEntry {
        QString host;
        Duration expiresAt { 0 };
        QStringList addresses;
    };

    QCoro::Task<QStringList> uncachedLookup(QString host, std::shared_ptr<int> token);
    QCoro::Task<Answer> dohQuery(QString host);
    QCoro::Task<Answer> dohRequest(QNetworkAccessManager* client, QString host, int type);

    Dependencies m_deps;
    std::vector<CacheEntry> m_cache;
    std::map<QString, Future<QStringList>> m_inFlight;
    std::map<QString, std::shared_ptr<int>> m_tokens;
};

// A lookup limited by timeout (none at once when it is zero or negative); never fails.
QCoro::Task<QStringList> dohLookup(DohResolver& resolver, QString host, std::optional<Duration> timeout = std::nullopt);
