#pragma once

// The machine facts that enter a host-bound key, the labels built from them and the key a
// label derives: the components in the fixed order UDID, host name, platform, OS version,
// home, joined with ":"; a fact that is none is left out, never written empty.

#include <QByteArray>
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

class HostFacts;

// The host part of the inputs as facts reads them now (no UDID); a fact that throws is none.
// The OS version only enters some labels. Reentrant, like the facts.
HostBindingInputs readHostBindingInputs(HostFacts& facts, bool withOsVersion = true);

// PBKDF2-HMAC-SHA256 of a label's bytes under the install salt. Tens of milliseconds of
// work: callers run it on a worker.
inline constexpr int kHostKeyRounds = 100000;
inline constexpr int kHostKeyBytes = 32;
QByteArray deriveHostKey(const QByteArray& label, const QByteArray& salt);

// Class of a host name for diagnostics: "none", "empty", "localhost", "bogon",
// "mdns_local", "ip_like", "dns_fqdn" or "bare".
QString classifyHostName(const std::optional<QString>& hostName);
