#pragma once

// What the local proxy ports dialog accepts as a listener port, as the user types it.

#include <QString>

#include <optional>

// The trimmed text as a decimal port within 1024..65535 (leading zeros allowed), else none.
std::optional<int> parseListenerPort(const QString& text);

// The dialog's view of its two fields.
struct ListenerPortInput {
    std::optional<int> socks;
    std::optional<int> http;

    static ListenerPortInput parse(const QString& socksText, const QString& httpText);
    bool clash() const { return socks && http && *socks == *http; }
    bool valid() const { return socks && http && !clash(); }
};
