/*
 * Checks the geometry arithmetic without a window: fitting a rectangle into a monitor's work area,
 * picking the nearest monitor and reading a 32-bit integer out of a variant map. Rectangles are
 * written as left, top, right and bottom edges, not as origin and size. The fitting and reading
 * rules are tables of named cases, where an empty expected value means that the input is refused.
 */
#include "runner/physical_geometry.h"
#include "tests/support/case_names.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

// The same rectangle serves as the monitor's bounds and as its work area.
MonitorInfo monitor(PhysicalRect work, double dpi = 96, bool primary = true)
{
    return MonitorInfo { work, work, primary, dpi };
}

struct FitCase {
    const char* name;
    PhysicalRect request;
    double dpi;
    std::optional<PhysicalRect> expected;
};

class FitIntoWorkArea : public ::testing::TestWithParam<FitCase> { };

TEST_P(FitIntoWorkArea, FitsAsTheRunnerPlacesWindows)
{
    const MonitorInfo m = monitor({ 0, 0, 1920, 1040 }, GetParam().dpi);
    EXPECT_EQ(fitIntoWorkArea(GetParam().request, &m), GetParam().expected) << GetParam().name;
}

// The minimum is 800 x 600 at 96 dpi and grows with dpi / 96: at 144 it is 1200 x 900, so a window
// at (100, 100) reaches (1300, 1000). A size beyond the area is cut to it, and an overhang is
// cured by shifting: 1500 to 2500 passes 1920 by 580, so left becomes 920.
INSTANTIATE_TEST_SUITE_P(Table, FitIntoWorkArea,
    ::testing::Values(FitCase { "fits as asked", { 100, 100, 1100, 800 }, 96, PhysicalRect { 100, 100, 1100, 800 } },
        FitCase { "widened to the minimum", { 100, 100, 700, 500 }, 96, PhysicalRect { 100, 100, 900, 700 } },
        FitCase { "minimum at 144 dpi", { 100, 100, 700, 500 }, 144, PhysicalRect { 100, 100, 1300, 1000 } },
        FitCase { "minimum at 120 dpi", { 0, 0, 10, 10 }, 120, PhysicalRect { 0, 0, 1000, 750 } },
        FitCase { "zero dpi counts as 96", { 0, 0, 10, 10 }, 0, PhysicalRect { 0, 0, 800, 600 } },
        FitCase { "larger than the work area", { 0, 0, 3000, 2000 }, 96, PhysicalRect { 0, 0, 1920, 1040 } },
        FitCase { "moved left, size kept", { 1500, 100, 2500, 800 }, 96, PhysicalRect { 920, 100, 1920, 800 } },
        FitCase { "moved down into view", { 100, -500, 1100, 200 }, 96, PhysicalRect { 100, 0, 1100, 700 } },
        FitCase { "empty rectangle", { 100, 100, 100, 500 }, 96, std::nullopt }),
    nameFromParam);

TEST(PhysicalGeometry, UnusableMonitorsFail)
{
    EXPECT_FALSE(fitIntoWorkArea({ 0, 0, 900, 700 }, nullptr));
    // The work area is optional; without it the monitor's full bounds are not used as a
    // substitute.
    MonitorInfo noInfo { { 0, 0, 1920, 1080 }, std::nullopt, true, 96 };
    EXPECT_FALSE(fitIntoWorkArea({ 0, 0, 900, 700 }, &noInfo));
    const MonitorInfo flat = monitor({ 0, 0, 1920, 0 });
    EXPECT_FALSE(fitIntoWorkArea({ 0, 0, 900, 700 }, &flat));
}

TEST(PhysicalGeometry, NearestMonitorByOverlapThenDistance)
{
    const std::vector<MonitorInfo> monitors { monitor({ 0, 0, 1920, 1080 }), monitor({ 1920, 0, 3840, 1080 }, 96, false) };
    // This one overlaps the first monitor by 120 columns and the second by 580, so the second
    // wins. The next two touch neither, and distance decides. Comparing addresses shows that the
    // result points into the caller's vector, which must therefore outlive it.
    EXPECT_EQ(nearestMonitor({ 1800, 0, 2500, 500 }, monitors), &monitors[1]);
    EXPECT_EQ(nearestMonitor({ -5000, 100, -4000, 500 }, monitors), &monitors[0]);
    EXPECT_EQ(nearestMonitor({ 9000, 100, 9900, 500 }, monitors), &monitors[1]);
    EXPECT_EQ(nearestMonitor({ 0, 0, 10, 10 }, {}), nullptr);
}

struct IntCase {
    const char* name;
    QVariant value;
    std::optional<std::int32_t> expected;
};

class ReadIntArgument : public ::testing::TestWithParam<IntCase> { };

TEST_P(ReadIntArgument, RoundsHalvesAwayAndRefusesTheRest)
{
    const QVariantMap map { { QStringLiteral("x"), GetParam().value } };
    EXPECT_EQ(readIntArgument(map, QStringLiteral("x")), GetParam().expected) << qPrintable(GetParam().value.toString());
}

// The range is checked after rounding: 2147483647.6 becomes 2147483648, one past the largest
// int32, and is refused instead of wrapped. Text and booleans are refused too, although QVariant
// could convert them.
INSTANTIATE_TEST_SUITE_P(Table, ReadIntArgument,
    ::testing::Values(IntCase { "halfUp", QVariant(100.5), 101 }, IntCase { "negativeHalfAway", QVariant(-10.5), -11 },
        IntCase { "belowHalf", QVariant(100.4), 100 }, IntCase { "longLong", QVariant(qlonglong(100)), 100 },
        IntCase { "negativeInt", QVariant(int(-7)), -7 }, IntCase { "int32MaxAsDouble", QVariant(double(INT32_MAX)), INT32_MAX },
        IntCase { "roundsPastInt32", QVariant(2147483647.6), std::nullopt },
        IntCase { "longLongPastInt32", QVariant(qlonglong(1) << 40), std::nullopt },
        IntCase { "notANumber", QVariant(std::nan("")), std::nullopt }, IntCase { "infinity", QVariant(HUGE_VAL), std::nullopt },
        IntCase { "numericString", QVariant(QStringLiteral("5")), std::nullopt }, IntCase { "boolean", QVariant(true), std::nullopt },
        IntCase { "invalid", QVariant(), std::nullopt }),
    nameFromParam);

} // namespace
