#pragma once

// The routing section ("R") of the core configuration as values: the domain strategy and the
// rules in the order the core evaluates them. The routing layer builds it; it is written as
// JSON once, into the document the core takes (a connect's configuration or a routing reload).

#include "app/runtime/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One rule. Its JSON object starts with "tp": "f" and carries the present fields in this order.
struct CoreRoutingRule {
    std::optional<QString> network; // "network": "udp", "tcp" or "tcp,udp"
    std::optional<QStringList> domains; // "do"
    std::optional<QStringList> ips; // "ip"
    std::optional<QString> ports; // "p", lane rules only
    std::optional<QString> laneNetwork; // "n", lane rules only
    QString outboundTag; // "ot"
    std::optional<QString> fallbackTag; // "fallbackTag", read by the core without compact-tag mapping

    bool operator==(const CoreRoutingRule&) const = default;
};

struct CoreRoutingSection {
    QString domainStrategy; // "ds": "as" or "in"
    QList<CoreRoutingRule> rules;

    // {"ds": ..., "rl": [...]}.
    Json toJson() const;
    bool operator==(const CoreRoutingSection&) const = default;
};
