#pragma once

// Where a running client's TUN bypass addresses come from: the client's resolver, the
// system's resolver and DNS over HTTPS; the middleware, API-domain and transport services
// with their change signals; the user's custom DNS servers.
//
// Threads: main thread.

#include "app/system_net/tun/tun_bypass_sources.h"

#include <QObject>

#include <map>
#include <memory>

class SettingsService;

class ProcessTunBypassSources final : public TunBypassSources {
public:
    explicit ProcessTunBypassSources(SettingsService& settings);
    ~ProcessTunBypassSources() override;

    static ProcessTunBypassSources& instance();

    Future<QStringList> resolveWithClient(const QString& host) override;
    Future<QStringList> resolveWithSystem(const QString& host) override;
    Future<QStringList> resolveWithDoh(const QString& host, Duration limit) override;

    QString middlewareCurrentUrl() override;
    QString apiDomainCurrent() override;
    QStringList defaultBackendOrigins() override;
    QStringList middlewareNodeAddresses() override;
    QStringList apiDomainNodeAddresses() override;
    Future<std::optional<Json>> apiTransportDocument() override;

    int addChangeListener(ControlPlane source, std::function<void()> listener) override;
    void removeChangeListener(ControlPlane source, int id) override;

    QStringList customDnsServers() override;
    QStringList airportDnsServers() override;

private:
    SettingsService& m_settings;
    // One context object per listener: deleting it disconnects the listener.
    std::map<int, std::unique_ptr<QObject>> m_listeners;
    int m_nextListener = 0;
};
