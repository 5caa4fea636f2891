// Who a debug grant was checked for, and when it no longer holds.

#include "app/presenters/tools/debug_grant_scope.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(DebugGrantScopeTest, MatchesTenantAndGenerationAndTheDeviceOnlyWhenOneWasRecorded)
{
    struct Case {
        const char* name;
        std::optional<QString> recordedDevice;
        QString airport;
        std::optional<QString> device;
        int generation;
        bool matches;
    };
    const QString a = QStringLiteral("AIRPORT_A");
    const QString d1 = QStringLiteral("device-1");
    const Case cases[] = {
        { "all the same", d1, a, d1, 3, true },
        { "another tenant", d1, QStringLiteral("AIRPORT_B"), d1, 3, false },
        { "a later session", d1, a, d1, 4, false },
        { "another device", d1, a, QStringLiteral("device-2"), 3, false },
        { "no device recorded", std::nullopt, a, QStringLiteral("device-2"), 3, true },
        { "an empty device recorded", QString(), a, std::nullopt, 3, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DebugGrantScope scope { a, 3, c.recordedDevice };
        EXPECT_EQ(scope.matches(c.airport, c.device, c.generation), c.matches);
    }
}

TEST(DebugGrantScopeTest, ASourceThatThrowsMeansTheScopeIsNoLongerCurrent)
{
    DebugGrantScope::Sources sources;
    sources.airportId = [] { return QStringLiteral("AIRPORT_A"); };
    sources.generation = [] { return 3; };
    sources.deviceId = [] { return std::optional<QString>(QStringLiteral("device-1")); };
    const DebugGrantScope scope = DebugGrantScope::current(sources);
    EXPECT_TRUE(scope.stillCurrent(sources));
    sources.deviceId = []() -> std::optional<QString> { throw std::runtime_error("device store locked"); };
    EXPECT_FALSE(scope.stillCurrent(sources));
}

} // namespace
