#pragma once

// The TUN bypass sources as a test scripts them: resolver answers per host (a missing host
// fails, a host in the hanging set never answers), control-plane hosts and documents, and
// change listeners the test can fire.

#include "app/runtime/app_error.h"
#include "app/system_net/tun/tun_bypass_sources.h"

#include <QHash>
#include <QMap>
#include <QSet>

class FakeTunBypassSources : public TunBypassSources {
public:
    Future<QStringList> resolveWithClient(const QString& host) override { return answer(clientAnswers, host); }
    Future<QStringList> resolveWithSystem(const QString& host) override { return answer(systemAnswers, host); }
    Future<QStringList> resolveWithDoh(const QString& host, Duration limit) override
    {
        dohLimits << limit;
        if (limit <= Duration(0))
            return Future<QStringList>::ready({});
        return answer(dohAnswers, host);
    }
    QString middlewareCurrentUrl() override
    {
        if (middlewareFails)
            throw AppError(QStringLiteral("x"), QStringLiteral("middleware not loaded"));
        return middlewareUrl;
    }
    QString apiDomainCurrent() override { return apiDomain; }
    QStringList defaultBackendOrigins() override { return origins; }
    QStringList middlewareNodeAddresses() override { return middlewareNodes; }
    QStringList apiDomainNodeAddresses() override { return apiDomainNodes; }
    Future<std::optional<Json>> apiTransportDocument() override
    {
        if (documentHangs)
            return Future<std::optional<Json>>();
        return Future<std::optional<Json>>::ready(document);
    }
    int addChangeListener(ControlPlane source, std::function<void()> listener) override
    {
        if (failingListeners.contains(static_cast<int>(source)))
            throw AppError(QStringLiteral("x"), QStringLiteral("listener refused"));
        const int id = ++m_nextId;
        listeners.insert(id, { source, std::move(listener) });
        return id;
    }
    void removeChangeListener(ControlPlane, int id) override { listeners.remove(id); }
    QStringList customDnsServers() override { return customDns; }
    QStringList airportDnsServers() override { return airportDns; }

    // Calls every listener of a source, as its change notification would.
    void change(ControlPlane source)
    {
        const auto copy = listeners;
        for (const auto& entry : copy) {
            if (entry.first == source)
                entry.second();
        }
    }
    int listenerCount() const { return static_cast<int>(listeners.size()); }

    QHash<QString, QStringList> clientAnswers, systemAnswers, dohAnswers;
    QSet<QString> hanging;
    bool middlewareFails = false;
    QString middlewareUrl, apiDomain;
    QStringList origins, middlewareNodes, apiDomainNodes;
    std::optional<Json> document;
    bool documentHangs = false;
    QSet<int> failingListeners;
    QStringList customDns, airportDns;
    QList<Duration> dohLimits;
    QMap<int, std::pair<ControlPlane, std::function<void()>>> listeners;

private:
    Future<QStringList> answer(const QHash<QString, QStringList>& table, const QString& host)
    {
        if (hanging.contains(host))
            return Future<QStringList>();
        if (!table.contains(host))
            return Future<QStringList>::failed(
                std::make_exception_ptr(AppError(QStringLiteral("dns"), QStringLiteral("no such host ") + host)));
        return Future<QStringList>::ready(table.value(host));
    }
    int m_nextId = 0;
};
