#pragma once

// The resolver cache of systemd-resolved, flushed with "resolvectl flush-caches" while the
// service is on the bus.
//
// Threads: main thread (one short blocking call on the bus per question).

#include "app/platform/dns_cache_control.h"

#include <QDBusConnection>

class ResolvedDnsCacheControl final : public DnsCacheControl {
public:
    explicit ResolvedDnsCacheControl(QDBusConnection bus = QDBusConnection::systemBus());

    std::optional<DnsFlushCommand> flushCommand() override;

private:
    QDBusConnection m_bus;
};
