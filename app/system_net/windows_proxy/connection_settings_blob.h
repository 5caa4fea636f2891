#pragma once

// The REG_BINARY values DefaultConnectionSettings and SavedLegacySettings that Windows keeps
// beside the proxy registry values. Only their prefix is read and patched (little-endian):
// version (4 bytes), change counter (4), flags (4), server length n (4), server text (n
// bytes, one character per byte), then the rest, copied unchanged.

#include "app/system_net/windows_proxy/owned_ports.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace ConnectionSettingsBlob {
inline constexpr char kConnectionsSubkey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
inline constexpr char kDefaultConnectionSettings[] = "DefaultConnectionSettings";
inline constexpr char kSavedLegacySettings[] = "SavedLegacySettings";

std::optional<quint32> flags(const QByteArray& blob);
std::optional<QString> server(const QByteArray& blob);
bool advertisesOwnedProxy(const QByteArray& blob, OwnedPorts ports);
// A copy with PROXY cleared and DIRECT set in the flags byte and the counter one higher;
// none when the flags are unreadable or PROXY is not set.
std::optional<QByteArray> clearProxy(const QByteArray& blob);
} // namespace ConnectionSettingsBlob
