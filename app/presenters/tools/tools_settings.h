#pragma once

// The public endpoints the network tools use, as settings with the built-in endpoints as
// their defaults: the test host (the DNS lookup's first domain, and the name the diagnosis,
// the Wi-Fi check and the flush verification resolve), the ping address (the first target of
// ping and TCP ping), the speed test's download sources in the order they are tried (the
// text "{bytes}" in a source becomes the number of bytes the chosen mode asks for) and the
// public IP echo service. A value that is absent, blank or of another type reads as the
// default; a source list without one usable http(s) address reads as the default list.

#include <QString>
#include <QStringList>

class SettingsService;

struct ToolsSettings {
    static constexpr char kTestHostKey[] = "tools_test_host";
    static constexpr char kPingTargetKey[] = "tools_ping_target";
    static constexpr char kSpeedTestSourcesKey[] = "tools_speed_test_sources";
    static constexpr char kPublicIpServiceKey[] = "tools_public_ip_service";

    QString testHost;
    QString pingTarget;
    QStringList speedTestSources;
    QString publicIpService;

    static ToolsSettings defaults();
    static ToolsSettings read(const SettingsService& settings);
    // The process's settings as stored now.
    static ToolsSettings current();
};
