#pragma once

// Every key of the plain settings, with what an absent (or wrongly typed) value means.

#include <QString>

template <typename T> struct SettingKey {
    const char* name;
    T absent;
    QString key() const { return QString::fromLatin1(name); }
};

struct PlainKey {
    const char* name;
    QString key() const { return QString::fromLatin1(name); }
};

struct SettingsKeys {
    static constexpr PlainKey language { "settings_language" }; // absent: follow the system
    static constexpr SettingKey<const char*> theme { "settings_theme", "dark" };
    static constexpr SettingKey<bool> autoConnect { "settings_auto_connect", false };
    static constexpr SettingKey<bool> killSwitch { "settings_kill_switch", false };
    static constexpr SettingKey<bool> notifications { "settings_notifications", true };
    static constexpr SettingKey<bool> crashReport { "settings_crash_report", true }; // only a stored false turns it off
    static constexpr SettingKey<bool> allowIntranetDns { "settings_allow_intranet_dns", false };
    static constexpr SettingKey<bool> udpFailLoud { "settings_udp_fail_loud", false };
    static constexpr PlainKey favoriteNodes { "settings_favorite_nodes" }; // list; absent: none
    static constexpr PlainKey lastUsedNode { "settings_last_used_node" }; // absent: none
    static constexpr PlainKey customDnsServers { "settings_custom_dns_servers" }; // list; absent: none
    static constexpr SettingKey<const char*> routeMode { "settings_route_mode", "rule" };
    static constexpr SettingKey<const char*> tunnelMode { "settings_tunnel_mode", "system_proxy" };
    static constexpr SettingKey<bool> enableSocksProxy { "settings_enable_socks_proxy", true };
    static constexpr SettingKey<bool> lanProxyEnabled { "settings_lan_proxy_enabled", false };
    static constexpr SettingKey<int> localSocksPort { "settings_local_socks_port", 21080 };
    static constexpr SettingKey<int> localHttpPort { "settings_local_http_port", 21081 };
    static constexpr SettingKey<bool> hardCutoverOnSwitch { "settings_hard_cutover_on_switch", true };
    static constexpr PlainKey connectionHistory { "settings_connection_history_v1" }; // JSON text
    static constexpr PlainKey themeColors { "settings_user_theme_colors_v1" }; // JSON text
    static constexpr PlainKey windowBounds { "settings_windows_physical_bounds_v1" }; // JSON text, desktop window code

    // Former names, read only to migrate them.
    static constexpr PlainKey formerLocalProxyEnabled { "settings_local_proxy_enabled" };

    static constexpr int minListenerPort = 1024;
    static constexpr int maxListenerPort = 65535;
    static constexpr int historyLimit = 80;
};
