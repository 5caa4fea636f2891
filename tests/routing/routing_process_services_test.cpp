#include "app/routing/routing_core_port.h"
#include "app/routing/routing_process_services.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rules/routing_rules.h"
#include "app/routing/rules/rule_blob_codec.h"
#include "app/runtime/app_version.h"
#include "app/startup/kiln_core_wiring.h"
#include "app/startup/post_update_cleanup.h"
#include "app/startup/startup_prerequisites.h"
#include "app/telemetry/build_identity.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

namespace {

// The client's start-up, in a home of its own: what it installs serves the pack kept on disk
// for the built-in tenant to connects and to the core service, and a signed-out client asks
// the service for nothing.
class RoutingProcessServicesTest : public TempAppDataTest { };

TEST_F(RoutingProcessServicesTest, StartUpInstallsTheServicesAndConnectsGetTheStoredPack)
{
    AirportRuleSnapshot stored;
    stored.version = QStringLiteral("v7");
    stored.airportId = QStringLiteral("AIRPORT_3B71E9D04A62");
    stored.fetchedAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC).toLocalTime();
    stored.directDomains = { QStringLiteral("domain:cn.example") };
    stored.blockIps = { QStringLiteral("10.9.0.0/16") };
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    ASSERT_TRUE(QDir().mkpath(dir));
    QFile file(QDir(dir).filePath(QStringLiteral("routing_rules.bin")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(encodeRuleBlob(stored));
    file.close();
    // The same build ran here before, so the post-update cleanup leaves the pack alone.
    QFile preferences(QDir(dir).filePath(QStringLiteral("preferences.json")));
    ASSERT_TRUE(preferences.open(QIODevice::WriteOnly));
    const QString build
        = PostUpdateCleanup::buildIdOf(QStringLiteral(VELMORA_VERSION), QStringLiteral(VELMORA_BUILD_NUMBER), BuildIdentity::commit());
    preferences.write(QJsonDocument(QJsonObject { { QStringLiteral("post_update_cleanup_last_seen_build_v1"), build } }).toJson());
    preferences.close();

    const Future<void> started = StartupPrerequisites::start();
    ASSERT_TRUE(waitUntilReady(started));
    RoutingProcessServices& services = RoutingProcessServices::ensureInstalled();
    EXPECT_EQ(&RoutingRules::instance(), &services.rules());
    EXPECT_EQ(&RuleSubscriptions::instance(), &services.subscriptions());

    const Future<std::optional<AirportRuleSnapshot>> connect = RoutingRules::instance().rulesForConnect();
    ASSERT_TRUE(waitUntilReady(connect));
    ASSERT_TRUE(connect.result().has_value());
    EXPECT_EQ(connect.result()->version, QStringLiteral("v7"));
    EXPECT_EQ(connect.result()->directDomains, QStringList { QStringLiteral("domain:cn.example") });

    // The core service's routing port is the routing services'.
    const std::shared_ptr<CoreRoutingPort> port = processKilnCoreNeighbours().routing;
    auto* routing = dynamic_cast<RoutingCorePort*>(port.get());
    ASSERT_TRUE(routing);
    const Future<std::optional<AirportRuleSnapshot>> forCore = routing->rulesForConnect();
    ASSERT_TRUE(waitUntilReady(forCore));
    ASSERT_TRUE(forCore.result().has_value());
    EXPECT_EQ(forCore.result()->version, QStringLiteral("v7"));
    EXPECT_EQ(forCore.result()->blockIps, QStringList { QStringLiteral("10.9.0.0/16") });
    // A routing reload builds its section from the rules the port gathered.
    const Future<CoreRoutingPort::SectionBuild> gathered = port->gatherRouting();
    ASSERT_TRUE(waitUntilReady(gathered));
    const std::string section = compactJsonStd(gathered.result()({ false, RouteMode::rule, {} }).toJson()["rl"]);
    EXPECT_NE(section.find("cn.example"), std::string::npos) << section;
    EXPECT_NE(section.find("10.9.0.0/16"), std::string::npos) << section;

    // Signed out: a forced refresh keeps the pack in force and fails nothing.
    const Future<std::optional<AirportRuleSnapshot>> refreshed = RoutingRules::instance().refresh(true);
    ASSERT_TRUE(waitUntilReady(refreshed));
    ASSERT_FALSE(refreshed.hasError());
    ASSERT_TRUE(refreshed.result().has_value());
    EXPECT_EQ(refreshed.result()->version, QStringLiteral("v7"));

    const Future<void> loaded = RuleSubscriptions::instance().ensureLoaded();
    ASSERT_TRUE(waitUntilReady(loaded));
    EXPECT_FALSE(loaded.hasError());
    RuleSubscriptions& subscriptions = RuleSubscriptions::instance();
    EXPECT_TRUE(subscriptions.subscriptionsFor(subscriptions.currentScope()).isEmpty());
}

} // namespace
