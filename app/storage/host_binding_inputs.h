#pragma once

// The machine facts that enter a host-bound key, and the labels built from them: the
// components in the fixed order UDID, host name, platform, OS version, home, joined with
// ":"; a fact that is none is left out, never written empty.

#include <QString>
#include <QStringList>

#include <optional>

// Which facts a label leaves out (and whether it takes the OS version).
struct HostBindingFlags {
    bool includeOsVersion = false;
    bool dropUdid = false;
    bool dropHostName = false;
    bool dropHome = false;
};

struct HostBindingInputs {
    std::optional<QString> udid;
    std::optional<QString> hostName;
    QString platform;
    std::optional<QString> osVersion;
    std::optional<QString> home;

    using Flags = HostBindingFlags;

    QStringList components(Flags flags = Flags()) const;
};

QString joinLabel(const QStringList& components);

// Class of a host name for diagnostics: "none", "empty", "localhost", "bogon",
// "mdns_local", "ip_like", "dns_fqdn" or "bare".
QString classifyHostName(const std::optional<QString>& hostName);
