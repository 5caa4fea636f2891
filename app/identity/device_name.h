#pragma once

// The name a device registers under: the OS product up to its version number and the
// machine's fully qualified name ("Debian GNU/Linux 12 build-host.example.org"), or the plain
// host name when there is no fully qualified one; "Linux PC" with the host name when nothing
// else is known.
//
// Reentrant.

#include <QString>

namespace DeviceName {

inline constexpr char kFallback[] = "Linux PC";

// host: the machine's host name ("" when unreadable or "localhost").
QString compose(const QString& productName, const QString& computerName, const QString& host);
// "Linux PC", followed by a blank and the host when it is usable.
QString fallback(const QString& host);
// The host name as the name may use it: "" for an empty name or "localhost".
QString usableHost(const QString& host);

} // namespace DeviceName
