#pragma once

#include "app/platform/host_facts.h"

#include <stdexcept>

// Host facts a test sets; a fact can also be made to throw, as a failing platform call would.
class FakeHostFacts : public HostFacts {
public:
    std::optional<QString> machineIdValue;
    std::optional<QString> hostNameValue = QStringLiteral("build-host");
    std::optional<QString> homeValue = QStringLiteral("/home/ada");
    std::optional<QString> osVersionValue = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
    bool hostNameThrows = false;
    mutable int reads = 0;

    std::optional<QString> machineId() const override { return machineIdValue; }
    std::optional<QString> hostName() const override
    {
        ++reads;
        if (hostNameThrows)
            throw std::runtime_error("host name unavailable");
        return hostNameValue;
    }
    std::optional<QString> homeDirectory() const override { return homeValue; }
    std::optional<QString> osVersionText() const override { return osVersionValue; }
};
