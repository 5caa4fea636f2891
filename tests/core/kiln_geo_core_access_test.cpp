// The routing rules' geographic capability over the core service: what a bound devcore
// reports, and nothing while no core is bound.

#include "tests/core/kiln_core_service_test_support.h"

#include "app/routing/rules/geo_capability.h"
#include "app/routing/rules/kiln_geo_core_access.h"

#include <gtest/gtest.h>

namespace {

class KilnGeoCoreAccessTest : public KilnCoreServiceTest {
protected:
    KilnGeoCoreAccess access { [this]() -> KilnCoreService& { return *service; } };
};

TEST_F(KilnGeoCoreAccessTest, AnUnboundCoreReportsNothing)
{
    makeService(Core::absent);
    EXPECT_FALSE(access.coreLoaded());
    EXPECT_FALSE(access.queryCapabilities());
    EXPECT_EQ(ports.routing->geoChecks, 0);
}

TEST_F(KilnGeoCoreAccessTest, ABoundCoreGivesItsGeoDataAndTheGeoCheckSeesIt)
{
    makeService(Core::loaded);
    ASSERT_TRUE(initialize());
    ASSERT_TRUE(access.coreLoaded());
    const int checksBefore = ports.routing->geoChecks;
    const std::optional<Json> caps = access.queryCapabilities();
    ASSERT_TRUE(caps);
    EXPECT_TRUE(hasGeoBlock(caps));
    EXPECT_EQ(ports.routing->geoChecks, checksBefore + 1) << "every fresh document goes to the geo check";

    GeoCapability geo(access, [] { return std::optional<QByteArray>(); });
    EXPECT_FALSE(geo.loadedCountries().isEmpty());
}

} // namespace
