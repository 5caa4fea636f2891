#pragma once

// The WinInet per-connection proxy options of one connection (the LAN, or one dial-up
// entry): a value type with its JSON form, the ownership test and the copies the proxy
// code writes.

#include "app/runtime/json.h"
#include "app/system_net/windows_proxy/owned_ports.h"

#include <QString>

#include <optional>

class WindowsProxySettings {
public:
    static constexpr quint32 kDirect = 0x1;
    static constexpr quint32 kProxy = 0x2;
    static constexpr quint32 kAutoProxyUrl = 0x4;
    static constexpr quint32 kAutoDetect = 0x8;

    std::optional<QString> connection; // a dial-up entry's name; none for the LAN
    quint32 flags = kDirect;
    QString server;
    QString bypass;
    QString autoUrl;

    bool isLan() const { return !connection.has_value(); }

    Json toJson() const;
    // Throws SystemNetFormatError "Incomplete WinInet proxy snapshot" for missing or wrongly
    // typed fields and "Invalid WinInet proxy snapshot" for out-of-range flags, NULs or an
    // empty connection name.
    static WindowsProxySettings fromJson(const Json& value);

    // Same connection and flags, server equal ignoring case, bypass and autoUrl exactly.
    bool sameAs(const WindowsProxySettings& other) const;
    // PROXY cleared, DIRECT set, no server; bypass and autoUrl kept.
    WindowsProxySettings disabledCopy() const;
    // What the client applies: DIRECT|PROXY, "127.0.0.1:<http>", the given bypass, no autoUrl.
    WindowsProxySettings ownedCopy(int httpPort, const QString& bypassList) const;
    bool pointsToOwnedProxy(OwnedPorts ports) const;

    // The five Internet Settings values these options stand for.
    Json toRegistryValues() const;
    // The LAN record the five values of a registry snapshot stand for.
    static WindowsProxySettings fromRegistry(const Json& snapshot);
};
