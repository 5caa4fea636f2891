#include "app/platform/linux/resolved_dns_cache_control.h"

#include <QDBusConnectionInterface>

ResolvedDnsCacheControl::ResolvedDnsCacheControl(QDBusConnection bus)
    : m_bus(std::move(bus))
{
}

std::optional<DnsFlushCommand> ResolvedDnsCacheControl::flushCommand()
{
    if (!m_bus.isConnected() || !m_bus.interface()
        || !m_bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.resolve1")).value())
        return std::nullopt;
    return DnsFlushCommand { QStringLiteral("resolvectl"), { QStringLiteral("flush-caches") } };
}

DnsCacheControl& DnsCacheControl::system()
{
    static ResolvedDnsCacheControl control;
    return control;
}
