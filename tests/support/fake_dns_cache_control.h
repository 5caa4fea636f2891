#pragma once

#include "app/platform/dns_cache_control.h"

// A resolver cache that a test says is there (with its flush command) or not.
class FakeDnsCacheControl final : public DnsCacheControl {
public:
    std::optional<DnsFlushCommand> command = DnsFlushCommand { QStringLiteral("resolvectl"), { QStringLiteral("flush-caches") } };
    std::optional<DnsFlushCommand> flushCommand() override { return command; }
};
