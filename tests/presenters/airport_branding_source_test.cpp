#include "app/api/airport_service.h"
#include "app/presenters/airport_branding_source.h"

#include "tests/support/fixtures.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

AirportConfig configNamed(const QString& name)
{
    AirportConfig config;
    config.airportId = QStringLiteral("demo");
    config.branding.appName = name;
    config.branding.primaryColor = QStringLiteral("#123456");
    config.branding.colors.insert(QStringLiteral("surface_color"), QStringLiteral("#FAFAFA"));
    config.branding.homeLayout = QStringLiteral("compact");
    return config;
}

class AirportBrandingSourceTest : public VirtualTimeTest {
protected:
    AirportBrandingSourceTest()
    {
        AirportService::Dependencies deps;
        deps.airportId = QStringLiteral("demo");
        deps.transportMode = QStringLiteral("v3-required");
        service = std::make_unique<AirportService>(deps);
    }
    std::unique_ptr<AirportService> service;
};

TEST_F(AirportBrandingSourceTest, NothingBeforeAConfigurationThenItsBrandingOncePerConfiguration)
{
    AirportBrandingSource source(*service);
    EXPECT_EQ(source.loadedBranding(), nullptr);
    QSignalSpy applied(&source, &BrandingSource::configApplied);
    service->applyConfig(configNamed(QStringLiteral("Velmora")));
    ASSERT_EQ(applied.size(), 1);
    const ThemeBrandingPtr first = source.loadedBranding();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->appName, QStringLiteral("Velmora"));
    EXPECT_EQ(first->colorText(QStringLiteral("primary_color")), QStringLiteral("#123456"));
    EXPECT_EQ(first->colorText(QStringLiteral("surface_color")), QStringLiteral("#FAFAFA"));
    EXPECT_EQ(first->homeLayout, QStringLiteral("compact"));
    // The same object while the configuration stays, a new one with the next.
    EXPECT_EQ(source.loadedBranding(), first);
    service->applyConfig(configNamed(QStringLiteral("Other")));
    ASSERT_EQ(applied.size(), 2);
    EXPECT_NE(source.loadedBranding(), first);
    EXPECT_EQ(source.loadedBranding()->appName, QStringLiteral("Other"));
}

TEST_F(AirportBrandingSourceTest, AServiceThatAlreadyHoldsAConfigurationIsReadAtOnce)
{
    service->applyConfig(configNamed(QStringLiteral("Velmora")));
    AirportBrandingSource source(*service);
    ASSERT_NE(source.loadedBranding(), nullptr);
    EXPECT_EQ(source.loadedBranding()->appName, QStringLiteral("Velmora"));
}

} // namespace
