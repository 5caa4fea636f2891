#include "tests/storage/log_capture.h"
#include "tests/storage/settings_test_support.h"

TEST_F(SettingsServiceTest, AFreshInstallationReadsTheDefaults)
{
    // Before anything is loaded, the store-backed reads give their defaults too.
    EXPECT_EQ(settings.socksPort(), 21080);
    EXPECT_TRUE(settings.socksProxyEnabled());
    EXPECT_EQ(settings.store(), nullptr);

    load();
    EXPECT_EQ(settings.languageOrAuto(), QStringLiteral("auto"));
    EXPECT_EQ(settings.language(), std::nullopt);
    EXPECT_EQ(settings.themeMode(), AppThemeMode::dark);
    EXPECT_FALSE(settings.autoConnect());
    EXPECT_FALSE(settings.killSwitch());
    EXPECT_TRUE(settings.notifications());
    EXPECT_TRUE(settings.crashReport());
    EXPECT_EQ(settings.crashReportFlag(), std::nullopt);
    EXPECT_FALSE(settings.allowIntranetDns());
    EXPECT_FALSE(settings.udpFailLoud());
    EXPECT_TRUE(settings.favoriteNodes().isEmpty());
    EXPECT_EQ(settings.lastUsedNode(), std::nullopt);
    EXPECT_TRUE(settings.customDnsServers().isEmpty());
    EXPECT_EQ(settings.routeMode(), QStringLiteral("rule"));
    EXPECT_FALSE(settings.isGlobalRoute());
    EXPECT_EQ(settings.tunnelMode(), TunnelMode::systemProxy);
    EXPECT_TRUE(settings.socksProxyEnabled());
    EXPECT_FALSE(settings.lanProxyEnabled());
    EXPECT_EQ(settings.socksPort(), 21080);
    EXPECT_EQ(settings.httpPort(), 21081);
    EXPECT_TRUE(settings.hardCutoverOnSwitch());
    EXPECT_TRUE(!hasAnyThemeColor(settings.personalThemeColors()));
    EXPECT_TRUE(settings.connectionHistory().isEmpty());
    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(store->writeLog.isEmpty());
}

TEST_F(SettingsServiceTest, StoredValuesLoadAndALoadLineIsWritten)
{
    store->seed(QStringLiteral("settings_language"), QStringLiteral("zh_TW"));
    store->seed(QStringLiteral("settings_theme"), QStringLiteral("light"));
    store->seed(QStringLiteral("settings_auto_connect"), true);
    store->seed(QStringLiteral("settings_crash_report"), false);
    store->seed(QStringLiteral("settings_favorite_nodes"), QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a") });
    store->seed(QStringLiteral("settings_last_used_node"), QStringLiteral("Tokyo 1"));
    store->seed(QStringLiteral("settings_custom_dns_servers"), QStringList { QStringLiteral("1.1.1.1") });
    store->seed(QStringLiteral("settings_route_mode"), QStringLiteral("global"));
    store->seed(QStringLiteral("settings_tunnel_mode"), QStringLiteral("tun"));
    store->seed(QStringLiteral("settings_allow_intranet_dns"), true);
    store->seed(QStringLiteral("settings_udp_fail_loud"), true);
    store->seed(QStringLiteral("settings_lan_proxy_enabled"), true);
    store->seed(QStringLiteral("settings_hard_cutover_on_switch"), false);
    LogCapture log;
    load();
    EXPECT_TRUE(settings.allowIntranetDns());
    EXPECT_TRUE(settings.udpFailLoud());
    EXPECT_TRUE(settings.lanProxyEnabled());
    EXPECT_FALSE(settings.hardCutoverOnSwitch());
    EXPECT_EQ(settings.language(), QStringLiteral("zh_TW"));
    EXPECT_EQ(settings.themeMode(), AppThemeMode::light);
    EXPECT_TRUE(settings.autoConnect());
    EXPECT_FALSE(settings.crashReport());
    EXPECT_EQ(settings.favoriteNodes(), (QSet<QString> { QStringLiteral("a"), QStringLiteral("b") }));
    EXPECT_EQ(settings.lastUsedNode(), QStringLiteral("Tokyo 1"));
    EXPECT_EQ(settings.customDnsServers(), QStringList { QStringLiteral("1.1.1.1") });
    EXPECT_TRUE(settings.isGlobalRoute());
    EXPECT_TRUE(settings.isTunMode());
    EXPECT_EQ(
        log.count(QStringLiteral("[SettingsService] Loaded settings: language=zh_TW, theme=AppThemeMode.light, autoConnect=true, "
                                 "killSwitch=null, notifications=null, crashReport=false, routeMode=global, tunnelMode=TunnelMode.tun")),
        1);
}

TEST_F(SettingsServiceTest, StoredThemeAndTunnelTextsParseExactly)
{
    const struct {
        std::optional<QString> stored;
        AppThemeMode theme;
    } themes[] = {
        { std::nullopt, AppThemeMode::dark },
        { QStringLiteral("Light"), AppThemeMode::dark },
        { QStringLiteral("light"), AppThemeMode::light },
        { QStringLiteral("system"), AppThemeMode::system },
        { QStringLiteral("blue"), AppThemeMode::dark },
        { QString(), AppThemeMode::dark },
    };
    for (const auto& c : themes)
        EXPECT_EQ(parseThemeMode(c.stored), c.theme) << c.stored.value_or(QStringLiteral("<absent>")).toStdString();

    const struct {
        std::optional<QString> stored;
        TunnelMode mode;
    } tunnels[] = {
        { std::nullopt, TunnelMode::systemProxy },
        { QString(), TunnelMode::systemProxy },
        { QStringLiteral("TUN"), TunnelMode::systemProxy },
        { QStringLiteral("tun"), TunnelMode::tun },
        { QStringLiteral("proxy_only"), TunnelMode::proxyOnly },
        { QStringLiteral("system_proxy"), TunnelMode::systemProxy },
        { QStringLiteral("other"), TunnelMode::systemProxy },
    };
    for (const auto& c : tunnels)
        EXPECT_EQ(parseTunnelMode(c.stored), c.mode) << c.stored.value_or(QStringLiteral("<absent>")).toStdString();
}

TEST_F(SettingsServiceTest, AWronglyTypedValueIsLoggedOnceAndReadsAsAbsent)
{
    store->seed(QStringLiteral("settings_kill_switch"), QStringLiteral("true"));
    store->seed(QStringLiteral("settings_theme"), qint64(1));
    store->seedUnsupported(QStringLiteral("settings_notifications"));
    LogCapture log;
    load();
    EXPECT_FALSE(settings.killSwitch());
    EXPECT_EQ(settings.themeMode(), AppThemeMode::dark);
    EXPECT_TRUE(settings.notifications());
    EXPECT_EQ(log.count(QStringLiteral("[SettingsService] Failed to read \"settings_kill_switch\" (corrupted type?): ")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Failed to read \"settings_theme\"")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Failed to read \"settings_notifications\"")), 1);
    // The wrongly typed value stays until a write replaces it.
    EXPECT_TRUE(store->contains(QStringLiteral("settings_kill_switch")));
}

TEST_F(SettingsServiceTest, ListenerPortsFallBackWhenOutOfRangeOrColliding)
{
    const std::optional<PreferenceValue> none;
    const struct {
        const char* name;
        std::optional<PreferenceValue> socks, http;
        int wantSocks, wantHttp;
        const char* logFragment;
        int logCount;
    } cases[] = {
        { "socks 80", qint64(80), none, 21080, 21081,
            "settings_local_socks_port stored value 80 out of [1024, 65535] — falling back to default 21080. Possible prefs tampering or "
            "interrupted migration.",
            2 },
        { "both 30000", qint64(30000), qint64(30000), 21080, 21081, "collides with sibling", 2 },
        { "socks 21081 alone", qint64(21081), none, 21081, 21081, "collides", 0 },
        { "lowest and highest", qint64(1024), qint64(65535), 1024, 65535, "falling back", 0 },
        { "1023", qint64(1023), none, 21080, 21081, "out of [1024, 65535]", 2 },
        { "65536", none, qint64(65536), 21080, 21081, "settings_local_http_port stored value 65536 out of", 2 },
        { "http as text", none, PreferenceValue(QStringLiteral("8080")), 21080, 21081,
            "Failed to read \"settings_local_http_port\" (corrupted type?)", 2 },
    };
    for (const auto& c : cases) {
        auto fresh = std::make_shared<FakePreferencesStore>();
        if (c.socks)
            fresh->seed(QStringLiteral("settings_local_socks_port"), *c.socks);
        if (c.http)
            fresh->seed(QStringLiteral("settings_local_http_port"), *c.http);
        SettingsService service(fakePreferencesSource(fresh));
        service.load().result();
        LogCapture log;
        EXPECT_EQ(service.socksPort(), c.wantSocks) << c.name;
        EXPECT_EQ(service.httpPort(), c.wantHttp) << c.name;
        // Each fallback is logged by each read that meets it (the port read and the sibling check).
        EXPECT_EQ(log.count(QString::fromUtf8(c.logFragment)) > 0, c.logCount > 0)
            << c.name << " " << log.lines().join(QLatin1Char('\n')).toStdString();
    }

    auto both = std::make_shared<FakePreferencesStore>();
    both->seed(QStringLiteral("settings_local_socks_port"), qint64(30000));
    both->seed(QStringLiteral("settings_local_http_port"), qint64(30000));
    SettingsService service(fakePreferencesSource(both));
    service.load().result();
    LogCapture log;
    service.socksPort();
    service.httpPort();
    EXPECT_EQ(
        log.count(QStringLiteral("settings_local_socks_port (30000) collides with sibling settings_local_http_port — prefs are "
                                 "inconsistent, falling back to default 21080. User should re-set ports via Settings → Local Proxy.")),
        1);
    EXPECT_EQ(log.count(QStringLiteral("settings_local_http_port (30000) collides with sibling settings_local_socks_port — prefs are "
                                       "inconsistent, falling back to default 21081.")),
        1);
}

TEST_F(SettingsServiceTest, SettingPortsChecksRangeThenDifference)
{
    load();
    const struct {
        int socks, http;
        const char* message;
    } cases[] = {
        { 21080, 21080, "socksPort and httpPort must differ (both are 21080)" },
        { 70000, 1, "socksPort out of range: 70000 (must be 1024-65535)" },
        { 1023, 2000, "socksPort out of range: 1023 (must be 1024-65535)" },
        { 2000, 65536, "httpPort out of range: 65536 (must be 1024-65535)" },
    };
    for (const auto& c : cases) {
        auto result = settings.setLocalProxyPorts(c.socks, c.http);
        EXPECT_THROW(result.result(), ArgumentError);
        EXPECT_EQ(errorMessage(result), QString::fromUtf8(c.message));
    }
    EXPECT_TRUE(store->writeLog.isEmpty());
    EXPECT_EQ(notifications, 0);

    EXPECT_TRUE(await(settings.setLocalProxyPorts(30000, 30001)));
    EXPECT_EQ(
        store->writeLog, (QStringList { QStringLiteral("set settings_local_socks_port"), QStringLiteral("set settings_local_http_port") }));
    EXPECT_EQ(settings.socksPort(), 30000);
    EXPECT_EQ(settings.httpPort(), 30001);
    EXPECT_TRUE(await(settings.resetLocalProxyPorts()));
    EXPECT_EQ(settings.socksPort(), 21080);
    EXPECT_EQ(notifications, 2);
}

TEST_F(SettingsServiceTest, SettersWithTheCurrentValueSkipOnlyWhereTheyCompare)
{
    load();
    EXPECT_TRUE(await(settings.setRouteMode(QStringLiteral("rule"))));
    EXPECT_TRUE(await(settings.setTunnelMode(TunnelMode::systemProxy)));
    EXPECT_TRUE(await(settings.setThemeMode(AppThemeMode::dark)));
    EXPECT_TRUE(store->writeLog.isEmpty());
    EXPECT_EQ(notifications, 0);

    EXPECT_TRUE(await(settings.setAutoConnect(false)));
    EXPECT_EQ(store->writeLog, QStringList { QStringLiteral("set settings_auto_connect") });
    EXPECT_EQ(notifications, 1);

    EXPECT_TRUE(await(settings.setTunnelMode(TunnelMode::proxyOnly)));
    EXPECT_EQ(store->persisted(QStringLiteral("settings_tunnel_mode")), PreferenceValue(QStringLiteral("proxy_only")));
    EXPECT_EQ(notifications, 2);
}

TEST_F(SettingsServiceTest, PlainSettersStoreTheirKeys)
{
    load();
    settings.setKillSwitch(true);
    settings.setNotifications(false);
    settings.setAllowIntranetDns(true);
    settings.setUdpFailLoud(true);
    settings.setLanProxyEnabled(true);
    settings.setSocksProxyEnabled(false);
    settings.setRouteMode(QStringLiteral("global"));
    settings.toggleFavoriteNode(QStringLiteral("n1"));
    settings.toggleFavoriteNode(QStringLiteral("n2"));
    settings.toggleFavoriteNode(QStringLiteral("n1"));
    EXPECT_EQ(notifications, 10);
    for (const char* key :
        { "settings_kill_switch", "settings_allow_intranet_dns", "settings_udp_fail_loud", "settings_lan_proxy_enabled" })
        EXPECT_EQ(store->persisted(QString::fromLatin1(key)), PreferenceValue(true)) << key;
    EXPECT_EQ(store->persisted(QStringLiteral("settings_notifications")), PreferenceValue(false));
    EXPECT_EQ(store->persisted(QStringLiteral("settings_enable_socks_proxy")), PreferenceValue(false));

    SettingsService reread(fakePreferencesSource(store));
    store->reload().result();
    reread.load().result();
    EXPECT_TRUE(reread.killSwitch());
    EXPECT_FALSE(reread.notifications());
    EXPECT_TRUE(reread.allowIntranetDns());
    EXPECT_TRUE(reread.udpFailLoud());
    EXPECT_TRUE(reread.lanProxyEnabled());
    EXPECT_FALSE(reread.socksProxyEnabled());
    EXPECT_TRUE(reread.isGlobalRoute());
    EXPECT_EQ(reread.favoriteNodes(), QSet<QString> { QStringLiteral("n2") });
}

TEST_F(SettingsServiceTest, LanguageAutoRemovesTheKey)
{
    load();
    EXPECT_TRUE(await(settings.setLanguage(QStringLiteral("ar"))));
    EXPECT_EQ(store->persisted(QStringLiteral("settings_language")), PreferenceValue(QStringLiteral("ar")));
    EXPECT_TRUE(await(settings.setLanguage(QStringLiteral("auto"))));
    EXPECT_FALSE(store->persisted(QStringLiteral("settings_language")).has_value());
    load();
    EXPECT_EQ(settings.language(), std::nullopt);
    EXPECT_EQ(settings.languageOrAuto(), QStringLiteral("auto"));
    EXPECT_EQ(notifications, 2);
}

TEST_F(SettingsServiceTest, CustomDnsServersAreTrimmedAndAnEmptyListRemovesTheKey)
{
    load();
    EXPECT_TRUE(await(settings.setCustomDnsServers({ QStringLiteral("  9.9.9.9 "), QString(), QStringLiteral("   ") })));
    EXPECT_EQ(store->persisted(QStringLiteral("settings_custom_dns_servers")), PreferenceValue(QStringList { QStringLiteral("9.9.9.9") }));
    EXPECT_EQ(settings.customDnsServers(), QStringList { QStringLiteral("9.9.9.9") });
    EXPECT_TRUE(await(settings.setCustomDnsServers({ QStringLiteral(" ") })));
    EXPECT_FALSE(store->contains(QStringLiteral("settings_custom_dns_servers")));
    EXPECT_TRUE(settings.customDnsServers().isEmpty());
}

TEST_F(SettingsServiceTest, TheFormerSocksKeyMigratesOnLoad)
{
    const struct {
        const char* name;
        std::optional<bool> former;
        std::optional<PreferenceValue> current;
        bool wantEnabled;
        QStringList wantWrites;
    } cases[] = {
        { "former false only", false, std::nullopt, false,
            { QStringLiteral("set settings_enable_socks_proxy"), QStringLiteral("remove settings_local_proxy_enabled") } },
        { "both present", false, PreferenceValue(true), true, { QStringLiteral("remove settings_local_proxy_enabled") } },
        { "new key of the wrong type", false, PreferenceValue(QStringLiteral("true")), false,
            { QStringLiteral("set settings_enable_socks_proxy"), QStringLiteral("remove settings_local_proxy_enabled") } },
    };
    for (const auto& c : cases) {
        auto fresh = std::make_shared<FakePreferencesStore>();
        fresh->seed(QStringLiteral("settings_local_proxy_enabled"), *c.former);
        if (c.current)
            fresh->seed(QStringLiteral("settings_enable_socks_proxy"), *c.current);
        SettingsService service(fakePreferencesSource(fresh));
        service.load().result();
        EXPECT_EQ(service.socksProxyEnabled(), c.wantEnabled) << c.name;
        EXPECT_EQ(fresh->writeLog, c.wantWrites) << c.name;
        EXPECT_FALSE(fresh->persisted(QStringLiteral("settings_local_proxy_enabled")).has_value()) << c.name;
    }
}

TEST_F(SettingsServiceTest, TheFormerSocksKeyStaysWhenTheMigratedValueWasNotPersisted)
{
    store->seed(QStringLiteral("settings_local_proxy_enabled"), false);
    store->failWritesFor = { QStringLiteral("settings_enable_socks_proxy") };
    load();
    EXPECT_FALSE(settings.socksProxyEnabled());
    EXPECT_EQ(store->persisted(QStringLiteral("settings_local_proxy_enabled")), PreferenceValue(false));
}

TEST_F(SettingsServiceTest, AWriteTheStoreDidNotPersistIsReportedButKeptAndNotified)
{
    load();
    store->failAllWrites = true;
    LogCapture log;
    EXPECT_FALSE(await(settings.setAutoConnect(true)));
    EXPECT_FALSE(await(settings.setTunnelMode(TunnelMode::tun)));
    EXPECT_FALSE(await(settings.setLocalProxyPorts(30000, 30001)));
    EXPECT_TRUE(settings.autoConnect());
    EXPECT_TRUE(settings.isTunMode());
    EXPECT_EQ(notifications, 3);
    EXPECT_EQ(log.count(QStringLiteral("[SettingsService] Could not persist settings_auto_connect")), 1);
    EXPECT_EQ(log.count(QStringLiteral("[SettingsService] Could not persist settings_tunnel_mode")), 1);
    EXPECT_FALSE(store->persisted(QStringLiteral("settings_auto_connect")).has_value());
}

TEST_F(SettingsServiceTest, AWriteThatThrowsReachesTheCallerWithoutANotification)
{
    load();
    store->throwOnWriteFor = { QStringLiteral("settings_kill_switch") };
    auto result = settings.setKillSwitch(true);
    EXPECT_THROW(result.result(), PreferencesIoError);
    EXPECT_TRUE(settings.killSwitch());
    EXPECT_EQ(notifications, 0);
}

TEST_F(SettingsServiceTest, ThemeNotifiesBeforeItsWriteAndWritesRunInOrder)
{
    load();
    store->holdWrites = true;
    auto toLight = settings.setThemeMode(AppThemeMode::light);
    auto toSystem = settings.setThemeMode(AppThemeMode::system);
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(settings.themeMode(), AppThemeMode::system);
    EXPECT_EQ(store->heldWrites(), 1); // the second waits for the first
    store->releaseNextWrite();
    EXPECT_TRUE(toLight.isReady());
    EXPECT_FALSE(toSystem.isReady());
    store->releaseNextWrite();
    EXPECT_TRUE(await(toSystem));
    EXPECT_EQ(store->persisted(QStringLiteral("settings_theme")), PreferenceValue(QStringLiteral("system")));
}

TEST_F(SettingsServiceTest, ThemeWriteFailuresAreOnlyLogged)
{
    load();
    LogCapture log;
    store->failAllWrites = true;
    EXPECT_FALSE(await(settings.setThemeMode(AppThemeMode::light)));
    store->failAllWrites = false;
    store->throwOnWriteFor = { QStringLiteral("settings_theme") };
    EXPECT_FALSE(await(settings.setThemeMode(AppThemeMode::system)));
    EXPECT_EQ(settings.themeMode(), AppThemeMode::system);
    EXPECT_EQ(
        log.count(QStringLiteral("[SettingsService] Theme changed for this session but could not be persisted: AppThemeMode.light")), 1);
    EXPECT_EQ(log.count(QStringLiteral("[SettingsService] Failed to persist theme AppThemeMode.system: ")), 1);
}

TEST_F(SettingsServiceTest, ListenersRunInRegistrationOrderAndCanBeRemoved)
{
    load();
    QStringList order;
    const int first = settings.addListener([&] { order << QStringLiteral("first"); });
    settings.addListener([&] { order << QStringLiteral("second"); });
    int signals_ = 0;
    QObject::connect(&settings, &SettingsService::changed, [&] { ++signals_; });
    settings.setKillSwitch(true);
    settings.removeListener(first);
    settings.setKillSwitch(false);
    EXPECT_EQ(order, (QStringList { QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("second") }));
    EXPECT_EQ(signals_, 2);
}

TEST_F(SettingsServiceTest, ASetterBeforeTheLoadObtainsTheStoreAndAFailedSourceFailsTheLoad)
{
    EXPECT_TRUE(await(settings.setAutoConnect(true)));
    EXPECT_EQ(settings.store(), store);

    SettingsService broken(fakePreferencesSource(nullptr));
    auto loaded = broken.load();
    EXPECT_THROW(loaded.result(), PreferencesIoError);
    EXPECT_EQ(broken.themeMode(), AppThemeMode::dark);
}

TEST_F(SettingsServiceTest, LegacyPassphraseIsASettingWithTheOldBuiltInDefault)
{
    load();
    EXPECT_EQ(settings.legacyStoragePassphrase(), QString::fromLatin1(LegacyPassphraseProvider::kDefaultPassphrase));
    store->seed(QString::fromLatin1(LegacyPassphraseProvider::kPreferenceKey), QStringLiteral("operator-chosen"));
    EXPECT_EQ(settings.legacyStoragePassphrase(), QStringLiteral("operator-chosen"));
    store->seed(QString::fromLatin1(LegacyPassphraseProvider::kPreferenceKey), QString());
    EXPECT_EQ(settings.legacyStoragePassphrase(), QString::fromLatin1(LegacyPassphraseProvider::kDefaultPassphrase));
}
