#pragma once

// The description of one Internet Settings value as the proxy code reads, compares, stores
// and writes it: a small JSON map {"exists", "type", "data"}; an absent value is
// {"exists": false} alone. A map of the five proxy values to their entries is a registry
// snapshot (stored snapshots carry the connection lists beside them).

#include "app/runtime/json.h"
#include "app/system_net/windows_proxy/owned_ports.h"

#include <QString>
#include <QStringList>

#include <optional>

class WindowsBypassList;

namespace InternetSettingsValue {
inline constexpr char kProxyEnable[] = "ProxyEnable";
inline constexpr char kProxyServer[] = "ProxyServer";
inline constexpr char kProxyOverride[] = "ProxyOverride";
inline constexpr char kAutoConfigUrl[] = "AutoConfigURL";
inline constexpr char kAutoDetect[] = "AutoDetect";
// The five, in the order the proxy code reads them.
QStringList all();
} // namespace InternetSettingsValue

Json registryEntryAbsent();
Json registryEntry(const QString& type, const QString& data);
Json registryDwordEntry(const QString& data);

bool registryEntryExists(const Json& entry);
// The entry's type text, none when it has none.
std::optional<QString> registryEntryType(const Json& entry);
// The data as text ("data" read leniently), none when missing.
std::optional<QString> registryEntryData(const Json& entry);
// The trimmed data of an existing value; empty for a missing value or missing data.
QString registryEntryText(const Json& entry);
// The entry of a snapshot when it is a map, else {"exists": false}.
Json registryEntryOf(const Json& snapshot, const QString& name);

// Trimmed text; "0x"/"0X" means hexadecimal; none for empty or unparsable text.
std::optional<qint64> parseRegistryNumber(const std::optional<QString>& data);
std::optional<qint64> parseRegistryNumber(const Json& entry);

// Equal maps in the sense of a registry value: same existence, type and (for DWORDs, as
// numbers) data.
bool registryValueEntryEquals(const Json& a, const Json& b);

// A snapshot whose ProxyServer names the owned ports, with the client's own proxy taken
// out: ProxyEnable 0, no ProxyServer, ProxyOverride without the built-in entries. Other
// snapshots (and every other key) unchanged.
Json stripOwnedRegistryValues(const Json& snapshot, OwnedPorts ports, const WindowsBypassList& bypass);
