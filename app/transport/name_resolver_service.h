#pragma once

#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QHostAddress>
#include <QObject>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

// Turns host names into address texts by asking the service's DNS servers directly over
// UDP (A and AAAA, all servers at once, combined by majority), falling back to the system
// resolver, with a small cache and shared in-flight lookups. Never fails: an empty list
// means nothing was found. Main thread.
class NameResolverService {
public:
    static constexpr Duration queryTimeout = std::chrono::seconds(3);
    static constexpr Duration systemTimeout = std::chrono::seconds(5);
    static constexpr Duration lookupTimeout = std::chrono::seconds(10);
    static constexpr Duration cacheLifetime = std::chrono::seconds(120);
    static constexpr Duration emptyCacheLifetime = std::chrono::seconds(3);
    static constexpr int cacheCapacity = 256;

    struct Dependencies {
        // The "dns_list" of the current service configuration, in the service's order.
        std::function<QStringList()> dnsServers;
        // The tenant identifier the cache is keyed by.
        std::function<QString()> tenantId;
        // The operating system's resolver; may throw.
        std::function<QCoro::Task<QList<QHostAddress>>(QString name)> systemLookup;
        quint16 dnsPort = 53;
    };

    static NameResolverService& instance();
    // Replaces what instance() is built from; call before its first use (start-up wires the
    // service configuration in here).
    static void configureInstance(Dependencies dependencies);

    explicit NameResolverService(Dependencies dependencies);
    ~NameResolverService();

    QCoro::Task<QStringList> resolve(QString host, bool useCache = true);
    void invalidateHost(const QString& host);

    // One query of one server; empty on any fault or after the 3 s limit.
    QCoro::Task<QStringList> queryServer(QString server, QString name, quint16 type);

    static QStringList majority(const QList<QStringList>& answers, const QString& name);
    // An address text in the standard forms only: IPv4 as four decimal parts without
    // leading zeros (QHostAddress alone also reads "127.1", "0x7f.0.0.1" or octal parts),
    // or an IPv6 text. None for anything else, host names included.
    static std::optional<QHostAddress> parseAddress(const QString& text);
    static QCoro::Task<QList<QHostAddress>> systemLookup(QString name);

private:
    struct CacheEntry {
        QStringList addresses;
        qint64 expiresAtMs = 0;
        quint64 stored = 0;
    };

    QCoro::Task<QStringList> lookup(QString name, QStringList servers, QString key, quint64 generation);
    QCoro::Task<QStringList> uncachedLookup(QString name, QStringList servers);
    QCoro::Task<QStringList> queryBoth(QString server, QString name);
    void store(const QString& key, const QStringList& addresses);

    Dependencies m_deps;
    std::map<QString, CacheEntry> m_cache;
    std::map<QString, Future<QStringList>> m_inFlight;
    quint64 m_generation = 0;
    quint64 m_storeSequence = 0;
};
