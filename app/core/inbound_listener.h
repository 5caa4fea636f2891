#pragma once

// One active local listener of the running core, as its capabilities report it.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct InboundListener {
    QString tag;
    QString protocol;
    QString addr;
    int port = 0; // 1..65535
    bool udp = false;
    QString security;

    bool operator==(const InboundListener&) const = default;

    // None unless every field has its type and the port lies in 1..65535.
    static std::optional<InboundListener> fromJson(const Json& value);

    // "InboundListener(tag=..., protocol=..., addr:port, udp=..., security=...)"
    QString toString() const;
    // "tag@addr:port(protocol)", as the connect sequence lists them.
    QString shortForm() const;
};
