#pragma once

// The facts about this machine that device registration and heartbeat send: the hash of the
// machine identifier the system keeps (on Linux /etc/machine-id), the OS version, the time
// zone offset, the locale, the size of the main view and the kind of network. Each source
// turns its own failure into none (the language into "en") and logs it; registration then
// sends the remaining facts.
//
// Threads: main thread. The machine identifier is read once per process.

#include "app/identity/device_fingerprint_data.h"
#include "app/identity/network_facts.h"
#include "app/identity/os_version.h"

#include <qcoro/qcorotask.h>

#include <QLocale>
#include <QSize>
#include <QStringList>

#include <functional>
#include <optional>

class ConnectivitySource;
class HostFacts;

class DeviceFingerprint {
public:
    struct Dependencies {
        HostFacts* host = nullptr; // the machine identifier
        ConnectivitySource* connectivity = nullptr;
        std::function<OsVersion()> osVersion;
        // The local zone's offset from UTC now, in seconds (east positive).
        std::function<int()> utcOffsetSeconds;
        std::function<QLocale()> locale;
        // The physical size of the application's first view; none without one.
        std::function<std::optional<QSize>()> viewSize;
    };

    static DeviceFingerprint& instance();
    explicit DeviceFingerprint(Dependencies deps);

    // 64 lower-case hex digits of SHA-256 over the machine identifier's bytes (an absent
    // identifier hashes the empty input); none when the identifier cannot be read.
    std::optional<QString> hardwareIdHash();
    DeviceFingerprintData collect();
    NetworkFacts collectNetworkFacts();

    std::optional<QString> osVersion();
    QString timezone();
    QString language();
    std::optional<QString> screenResolution();
    std::optional<QString> networkType();

    // A signed duration: "-" west of UTC, hours without leading zeros, then ":MM:SS.ffffff".
    static QString formatUtcOffset(int offsetSeconds);
    // Language, script and country codes joined by "_", each only when present.
    static QString languageTag(const QString& language, const QString& script, const QString& country);
    // "none" for an empty list or one holding "none"; else vpn, wifi, mobile ("cellular"),
    // ethernet by that precedence; else "unknown".
    static QString networkTypeOf(const QStringList& kinds);
    // "WxH" when both are positive, none otherwise.
    static std::optional<QString> formatResolution(double width, double height);

private:
    Dependencies m_deps;
    bool m_machineIdRead = false;
    std::optional<QString> m_machineId;
};
