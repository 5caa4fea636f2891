// The running client's TUN bypass sources: the control-plane services' change signals reach a
// registered listener until it is removed, and the DNS lists come from the settings.

#include "app/api/middleware_manager.h"
#include "app/storage/settings_service.h"
#include "app/system_net/tun/process_tun_bypass_sources.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

TEST(ProcessTunBypassSources, AMiddlewareChangeReachesItsListenerUntilItIsRemoved)
{
    auto store = std::make_shared<FakePreferencesStore>();
    SettingsService settings { fakePreferencesSource(store) };
    ProcessTunBypassSources sources(settings);
    int middlewareCalls = 0, domainCalls = 0;
    const int id = sources.addChangeListener(TunBypassSources::ControlPlane::middleware, [&middlewareCalls] { ++middlewareCalls; });
    const int other = sources.addChangeListener(TunBypassSources::ControlPlane::apiDomain, [&domainCalls] { ++domainCalls; });
    EXPECT_NE(id, other);

    MiddlewareManager::instance().addNode(QStringLiteral("https://mw-one.example.test"));
    EXPECT_EQ(middlewareCalls, 1);
    EXPECT_EQ(domainCalls, 0);
    EXPECT_TRUE(sources.middlewareNodeAddresses().contains(QStringLiteral("https://mw-one.example.test")));

    sources.removeChangeListener(TunBypassSources::ControlPlane::middleware, id);
    MiddlewareManager::instance().addNode(QStringLiteral("https://mw-two.example.test"));
    EXPECT_EQ(middlewareCalls, 1);
}

TEST(ProcessTunBypassSources, TheCustomDnsServersAreTheSettings)
{
    auto store = std::make_shared<FakePreferencesStore>();
    SettingsService settings { fakePreferencesSource(store) };
    ASSERT_TRUE(waitUntilReady(settings.load()));
    ProcessTunBypassSources sources(settings);
    EXPECT_TRUE(sources.customDnsServers().isEmpty());
    ASSERT_TRUE(waitUntilReady(settings.setCustomDnsServers({ QStringLiteral("9.9.9.9"), QStringLiteral("149.112.112.112") })));
    EXPECT_EQ(sources.customDnsServers(), (QStringList { QStringLiteral("9.9.9.9"), QStringLiteral("149.112.112.112") }));
    EXPECT_TRUE(sources.airportDnsServers().isEmpty());
}
